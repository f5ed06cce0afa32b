#pragma once
// The advisory lock beside the profile file (config.lock). A run that must refresh holds it from
// its second look at the profile until the new token is written back, so that runs started
// together spend the refresh token once: the others wait, then find the new token.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/auth/profile.hpp"
#include "app/command_error.hpp"
#include "app/platform/http_client.hpp"

namespace velmor_tunnel::app {

// The longest wait for another run's refresh: as long as its token request may take to connect
// and then to stall before the HTTP client gives up. A holder that dies releases the lock.
inline constexpr std::chrono::milliseconds PROFILE_LOCK_WAIT = HTTP_CONNECT_TIMEOUT + HTTP_STALL_TIMEOUT;

// An exclusive flock on the lock file, released when the lock is destroyed.
class ProfileLock {
 public:
  explicit ProfileLock(int fd) : fd_(fd) {}
  ProfileLock(ProfileLock&& other) noexcept;
  ProfileLock& operator=(ProfileLock&& other) noexcept;
  ~ProfileLock();

 private:
  int fd_ = -1;
};

// Takes the lock of the profile file at path, polling without ever blocking the calling thread
// (flock is per open file description, so holding it across awaited work is fine). None when the
// lock file cannot be made (a directory that takes no new files): the caller goes on without,
// as the rewrite itself then does. An error when the wait passes `wait`, or flock fails.
boost::asio::awaitable<CommandResult<std::optional<ProfileLock>>> lock_profile(
    std::string path, std::chrono::milliseconds wait = PROFILE_LOCK_WAIT, ProfileFileMakers makers = {});

}  // namespace velmor_tunnel::app
