#include "app/open/ssh_child.hpp"

#include <csignal>
#include <system_error>

#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

extern char** environ;

namespace velmor_tunnel::app {
namespace asio = boost::asio;

struct ChildProcess::State {
  pid_t pid = -1;
  // Readable once the child has exited; waiting on it can be cancelled without touching the child.
  asio::posix::stream_descriptor exited;
  State(pid_t p, asio::posix::stream_descriptor d) : pid(p), exited(std::move(d)) {}
};

ChildCommand ssh_command() { return ChildCommand{{"ssh"}}; }

IoResult<ChildProcess> ChildProcess::spawn(const ChildCommand& command, asio::any_io_executor ex) {
  std::vector<char*> argv;
  for (const auto& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The child starts with default signal handling and no blocked signals, whatever ours are.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Only the standard streams pass to the child: our sockets (relay connection, listener) are
  // not close-on-exec, and a child holding them would keep them open past our own end.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return unexpected(IoError::from_system({rc, boost::system::system_category()}));

  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage for C++.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    const int err = errno;
    ::waitpid(pid, nullptr, WNOHANG);
    return unexpected(IoError::from_system({err, boost::system::system_category()}));
  }
  return ChildProcess(std::make_shared<State>(pid, asio::posix::stream_descriptor(ex, fd)));
}

int ChildProcess::pid() const { return s_->pid; }

asio::awaitable<IoResult<int>> ChildProcess::wait() {
  auto s = s_;
  auto [ec] = co_await s->exited.async_wait(asio::posix::stream_descriptor::wait_read,
                                           asio::as_tuple(asio::use_awaitable));
  if (ec) co_return unexpected(IoError::from_system(ec));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(s->pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) co_return unexpected(IoError::from_system({errno, boost::system::system_category()}));
  // A child ended by a signal failed too; shells report that as 128 plus the signal.
  if (WIFSIGNALED(status)) co_return 128 + WTERMSIG(status);
  co_return WEXITSTATUS(status);
}

}  // namespace velmor_tunnel::app
