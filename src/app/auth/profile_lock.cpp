/*
 * Takes the profile's advisory lock without blocking the thread. lock_profile opens the lock file
 * through the given maker and wraps the descriptor in a ProfileLock at once. It then retries a
 * non-blocking flock every LOCK_POLL on an asio timer until the lock is taken, another error
 * occurs, or the deadline passes. Closing the owned descriptor releases the lock, so moves hand it
 * over and leave -1 behind.
 */
#include "app/auth/profile_lock.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmor_tunnel::app {
namespace asio = boost::asio;
namespace {

// Often enough that runs waiting for a refresh go on right after it; cheap against a 150 s bound.
constexpr std::chrono::milliseconds LOCK_POLL{20};

// 0 when locked, EWOULDBLOCK while another holds it, else the error.
int try_lock(int fd) {
  // EINTR only means a signal cut the call short, so the try is repeated rather than reported.
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

std::string wait_text(const std::string& lock_path, std::chrono::milliseconds wait) {
  // The wait is shown in whole seconds, truncated: 150000 ms gives "150 s" and 1500 ms gives "1
  // s".
  return lock_path + ": still locked by another run after " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
         " s (refreshing the token?); try again";
}

}  // namespace

ProfileLock::ProfileLock(ProfileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// The descriptor held before is closed first, which drops its lock; a self-move keeps it open.
ProfileLock& ProfileLock::operator=(ProfileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ProfileLock::~ProfileLock() {
  if (fd_ >= 0) ::close(fd_);
}

asio::awaitable<CommandResult<std::optional<ProfileLock>>> lock_profile(std::string path,
                                                                        std::chrono::milliseconds wait,
                                                                        ProfileFileMakers makers) {
  const std::string lock_path = profile_target(path) + ".lock";
  const int fd = makers.open_lock(lock_path);
  // A lock file that cannot be opened yields an empty optional, not an error, unlike a failing
  // flock.
  if (fd < 0) co_return std::optional<ProfileLock>();
  // Wrapped at once, so every co_return below, whether on error or timeout, closes the descriptor.
  ProfileLock lock(fd);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    const int err = try_lock(fd);
    if (err == 0) break;
    if (err != EWOULDBLOCK) co_return fail(std::system_category().message(err));
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) co_return fail(wait_text(lock_path, wait));
    // The last sleep is cut to what remains: with 5 ms left the timer waits 5 ms, not 20.
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(LOCK_POLL, left));
    // A cancelled wait only makes the next try come sooner.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  co_return std::optional<ProfileLock>(std::move(lock));
}

}  // namespace velmor_tunnel::app
