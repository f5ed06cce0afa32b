/*
 * Tests ChildProcess::spawn and wait by running real programs on an asio executor inside
 * testing::run_async. It checks how exit codes, deaths by signal and start failures are reported,
 * and that arguments are passed without shell interpretation. It also checks that only the
 * standard streams are inherited, and that a wait cancelled by losing a race neither kills nor
 * reaps the child.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/open/ssh_child.hpp"
#include "support/run_async.hpp"

namespace velmor_tunnel::app {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Spawns argv and returns its exit code as text, or "spawn: " or "wait: " plus the error display,
// so every outcome can be compared as a string.
std::string exit_of(std::vector<std::string> argv) {
  return testing::run_async([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto child = ChildProcess::spawn(ChildCommand{argv}, ex);
    if (!child) co_return "spawn: " + child.error().display();
    auto code = co_await child->wait();
    co_return code ? std::to_string(*code) : "wait: " + code.error().display();
  });
}

TEST(ChildProcess, ExitCodesAndStartFailures) {
  EXPECT_EQ(exit_of({"sh", "-c", "exit 0"}), "0");
  EXPECT_EQ(exit_of({"sh", "-c", "exit 255"}), "255");
  // Ended by a signal: a failure, reported the way shells do.
  EXPECT_EQ(exit_of({"sh", "-c", "kill -TERM $$"}), "143");
  // Arguments reach the child as they are, never through a shell.
  EXPECT_EQ(exit_of({"sh", "-c", "test \"$1\" = 'a b;$(x)'", "sh", "a b;$(x)"}), "0");
  // A program that cannot be found fails at spawn with the ENOENT text, and is not reported as an
  // exit code.
  EXPECT_EQ(exit_of({"velmor-no-such-program"}), "spawn: No such file or directory");
}

TEST(ChildProcess, InheritsOnlyTheStandardStreams) {
  // 143 on the line above is 128 + 15, the number of SIGTERM.
  const int fd = ::open("/dev/null", O_RDONLY);  // not close-on-exec, like our sockets
  ASSERT_GE(fd, 3);
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // The path carries the parent's fd number but is resolved in the child's own /proc/self. stderr
  // (fd 2) must exist there and the extra fd must not.
  EXPECT_EQ(exit_of({"sh", "-c", "test -e /proc/self/fd/2 && test ! -e " + path}), "0");
  ::close(fd);
}

// Once wait() loses the || race to the 20 ms timer, the child must still be alive (kill with
// signal 0 succeeds) and not yet reaped (WNOHANG returns 0). The test then kills and reaps it
// itself.
TEST(ChildProcess, ALostRaceLeavesTheChildRunning) {
  int pid = -1;
  const bool timer_won = testing::run_async([&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto child = ChildProcess::spawn(ChildCommand{{"sleep", "5"}}, ex);
    if (!child) co_return false;
    pid = child->pid();
    asio::steady_timer timer(ex, std::chrono::milliseconds(20));
    auto winner = co_await (child->wait() || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1;
  });
  ASSERT_TRUE(timer_won);
  EXPECT_EQ(::kill(pid, 0), 0);  // still there, not killed
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);  // and not reaped
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace velmor_tunnel::app
