// Runs started together that all find the profile's token due: one refreshes, the others wait for
// its lock and take the token it wrote, so that the refresh token is spent once. Each run is a
// process of its own (this test program, re-run for one disabled case), as real runs are.

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "app/auth/profile_lock.hpp"
#include "app/auth/resolve_credentials.hpp"
#include "fake_platform.hpp"
#include "support/run_async.hpp"
#include "temp_home.hpp"

extern char** environ;

namespace velmor_tunnel::app {
namespace {

using testing::FakePlatform;
using testing::TempHome;

constexpr const char* CHILD_OUT = "VELMOR_TEST_REFRESH_OUT";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One run: waits for its standard input to end (all runs start at once), resolves the default
// profile and writes the token, or "Error: " and the error, to the file named by CHILD_OUT.
TEST(ConcurrentRefresh, DISABLED_OneRun) {
  const char* out = std::getenv(CHILD_OUT);
  if (!out) GTEST_SKIP() << "only run by ConcurrentRefresh.OneTokenRequestForManyRuns";
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  const AuthArgs auth;
  auto r = testing::run_async([&] { return resolve_credentials(auth); });
  std::ofstream(out, std::ios::binary) << (r ? r->token : "Error: " + r.error().display());
}

struct Child {
  pid_t pid = -1;
  std::string out;
  std::string err;
};

Child spawn_run(const std::string& dir, int i, int go_fd) {
  Child child{-1, dir + "/out-" + std::to_string(i), dir + "/err-" + std::to_string(i)};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, go_fd, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, child.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env_texts{std::string(CHILD_OUT) + "=" + child.out};
  for (char** e = environ; *e; ++e) env_texts.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=ConcurrentRefresh.DISABLED_OneRun",
              disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
  if (posix_spawn(&child.pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

// The exit status, or -1 when the run had to be killed at the deadline.
int reap(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ConcurrentRefresh, OneTokenRequestForManyRuns) {
  constexpr int RUNS = 20;
  TempHome home;
  FakePlatform platform;
  // Longer than the runs take to find the token due: without the lock each would refresh.
  platform.delay("/oauth2/token", std::chrono::milliseconds(500));
  const std::string head = "# written by login\n[profile=other]\nTOKEN=o\r\nREFRESH_TOKEN=ro\n\n[profile=default]\n";
  const std::string tail = "AUTH_SERVER_CLIENT_ID=cli\n AUTH_SERVER_URL = " + platform.base_url() +
                           "\n# note\n[profile=last]\nK=v";
  home.write_config(head + "TOKEN=old\nTOKEN_EXPIRES=100\nREFRESH_TOKEN=r1\n" + tail);

  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  std::vector<Child> runs;
  for (int i = 0; i < RUNS; ++i) runs.push_back(spawn_run(home.dir().string(), i, go[0]));
  ::close(go[0]);
  ::close(go[1]);  // all start now
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int refreshed = 0;
  for (const auto& run : runs) {
    ASSERT_GT(run.pid, 0);
    EXPECT_EQ(reap(run.pid, deadline), 0) << read_file(run.err);
    EXPECT_EQ(read_file(run.out), "fake-access-1") << read_file(run.err);
    const std::string err = read_file(run.err);
    refreshed += err.find("refreshed token for profile default\n") != std::string::npos;
  }

  int token_requests = 0;
  for (const auto& req : platform.requests()) token_requests += req["path"] == "/oauth2/token";
  EXPECT_EQ(token_requests, 1);
  EXPECT_EQ(refreshed, 1);
  const std::string text = home.read_config();
  const std::string fresh = "TOKEN=fake-access-1\nTOKEN_EXPIRES=";
  ASSERT_EQ(text.substr(0, head.size() + fresh.size()), head + fresh) << text;
  const std::size_t expiry_end = text.find('\n', head.size() + fresh.size());
  ASSERT_NE(expiry_end, std::string::npos);
  EXPECT_EQ(text.substr(expiry_end), "\nREFRESH_TOKEN=fake-refresh-1\n" + tail);
}

// Another run's lock, held through a descriptor of its own.
struct HeldLock {
  int fd;
  explicit HeldLock(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    ::flock(fd, LOCK_EX);
  }
  ~HeldLock() { ::close(fd); }
};

int refuse_lock_file(const std::string&) {
  errno = EROFS;
  return -1;
}

TEST(ProfileLockWait, WaitsWithoutBlockingItsThreadAndGivesUpAtTheLimit) {
  TempHome home;
  home.write_config("[profile=default]\n");
  const std::string lock_path = home.config_path() + ".lock";
  HeldLock other(lock_path);
  ASSERT_GE(other.fd, 0);

  // A timer on the same one-thread context keeps ticking while the lock is awaited.
  boost::asio::io_context ctx(1);
  int ticks = 0;
  std::optional<CommandResult<std::optional<ProfileLock>>> got;
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer t(ctx);
        for (int i = 0; i < 5; ++i) {
          t.expires_after(std::chrono::milliseconds(10));
          co_await t.async_wait(boost::asio::use_awaitable);
          ++ticks;
        }
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      ctx, [&]() -> boost::asio::awaitable<void> {
        auto r = co_await lock_profile(home.config_path(), std::chrono::milliseconds(200));
        got.emplace(std::move(r));
      },
      boost::asio::detached);
  const auto start = std::chrono::steady_clock::now();
  ctx.run();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ticks, 5);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().display(), lock_path + ": still locked by another run after 0 s (refreshing the token?); try again");
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_LT(waited, std::chrono::seconds(2));
}

TEST(ProfileLockWait, TakesTheLockOnceTheOtherRunLetsGo) {
  TempHome home;
  home.write_config("[profile=default]\n");
  auto other = std::make_unique<HeldLock>(home.config_path() + ".lock");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    other.reset();  // as when the holder ends, or dies
  });
  auto r = testing::run_async([&] { return lock_profile(home.config_path(), std::chrono::seconds(10)); });
  release.join();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->has_value());
  // Held now: a third party cannot take it.
  const int probe = ::open((home.config_path() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
  r = CommandResult<std::optional<ProfileLock>>(std::optional<ProfileLock>());  // released
  EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0);
  ::close(probe);
}

TEST(ProfileLockWait, NoLockFileMeansNoLock) {
  TempHome home;
  home.write_config("[profile=default]\n");
  ProfileFileMakers makers;
  makers.open_lock = refuse_lock_file;
  auto r = testing::run_async([&] { return lock_profile(home.config_path(), std::chrono::seconds(1), makers); });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(r->has_value());
}

// A run whose token is not due takes no lock and does not wait for one.
TEST(ProfileLockWait, FreshTokenDoesNotWaitForTheLock) {
  TempHome home;
  home.write_config("[profile=default]\nTOKEN=t\n");
  HeldLock other(home.config_path() + ".lock");
  const AuthArgs auth;
  auto r = testing::run_async([&] { return resolve_credentials(auth); });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->token, "t");
}

}  // namespace
}  // namespace velmor_tunnel::app
