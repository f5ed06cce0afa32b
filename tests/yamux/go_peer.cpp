/*
 * Runs the Go yamux peer as a child process through posix_spawn, with its standard output sent to
 * a pipe. The constructor reads the child's first line, which must be "PORT n", and keeps the pid
 * so that the destructor can send SIGTERM and reap the child. run() instead reads all of the
 * child's output until end of file and then waits for it to exit. The program path is the
 * VELMOR_GOYAMUX build macro, or empty when that macro is undefined.
 */
#include "go_peer.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace velmor_tunnel::mux::yamux::testing {

namespace {

// Spawns program args with its standard output on a pipe; returns the pid and the read end.
std::pair<int, int> spawn(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  // The child must not hold the read end. The parent closes its own copy of the write end after
  // spawning, so a read sees end of file once the child exits.
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  return {pid, fds[0]};
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace

std::string GoPeer::program() {
#ifdef VELMOR_GOYAMUX
  return VELMOR_GOYAMUX;
#else
  return {};
#endif
}

GoPeer::GoPeer(const std::string& mode) {
  auto [pid, fd] = spawn({program(), "-mode", mode, "-lifetime", "120s"});
  pid_ = pid;
  auto line = read_line(fd);
  close(fd);
  // Anything other than "PORT " followed by a number is passed on in the exception text.
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("Go peer said: " + line);
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

GoPeer::~GoPeer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

std::string GoPeer::run(const std::vector<std::string>& args) {
  std::vector<std::string> all{program()};
  all.insert(all.end(), args.begin(), args.end());
  auto [pid, fd] = spawn(all);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

}  // namespace velmor_tunnel::mux::yamux::testing
