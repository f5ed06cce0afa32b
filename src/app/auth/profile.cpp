#include "app/auth/profile.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/text/utf8_text.hpp"

namespace velmor_tunnel::app {
namespace {

// Lines split at line feeds (a carriage return before a line feed goes with it); the text after
// the last line feed is a line only when it is not empty.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      // A section stops just before the line feed of its last CRLF; that CR ends the line too.
      std::string_view last = text.substr(pos);
      if (last.back() == '\r') last.remove_suffix(1);
      lines.push_back(last);
      break;
    }
    std::size_t end = lf;
    if (end > pos && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(pos, end - pos));
    pos = lf + 1;
  }
  return lines;
}

// The keys a refresh writes back, in the order missing ones are added.
constexpr std::string_view REWRITTEN_KEYS[3] = {"TOKEN", "TOKEN_EXPIRES", "REFRESH_TOKEN"};

bool is_rewritten_key(std::string_view key) {
  return key == REWRITTEN_KEYS[0] || key == REWRITTEN_KEYS[1] || key == REWRITTEN_KEYS[2];
}

std::string system_text(int err) { return std::system_category().message(err); }

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool pwrite_all(int fd, std::string_view data) {
  off_t at = 0;
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return true;
}

// The outcome of replacing a file: done, failed with the system's error text, or not begun
// because no temporary file could be made beside it.
struct Replaced {
  enum class Kind { done, failed, no_temp_file } kind = Kind::done;
  std::string error;
};

// Writes text to a fresh file beside target and renames it over target, leaving target as it
// was on failure.
Replaced replace_file(const std::string& target, std::string_view text, const ProfileFileMakers& makers) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return {Replaced::Kind::failed, system_text(errno)};
  std::string tmp = target + ".tmp-XXXXXX";
  Fd out{makers.make_temp(tmp)};
  if (out.fd < 0) return {Replaced::Kind::no_temp_file, system_text(errno)};
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return Replaced{Replaced::Kind::failed, system_text(err)};
  };
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) return fail(errno);
  if (!write_all(out.fd, text)) return fail(errno);
  if (::fsync(out.fd) != 0) return fail(errno);
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return fail(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
  // Make the rename itself durable; a failure here no longer endangers the old text.
  const std::string dir = std::filesystem::path(target).parent_path().string();
  Fd d{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

// Rewrites the open file's content with text. Not atomic: when the write fails half-way the old
// text is put back as far as the file takes it.
std::optional<std::string> overwrite_file(int fd, std::string_view old_text, std::string_view text) {
  auto put = [fd](std::string_view t) {
    return pwrite_all(fd, t) && ::ftruncate(fd, static_cast<off_t>(t.size())) == 0 && ::fsync(fd) == 0;
  };
  if (put(text)) return std::nullopt;
  const int err = errno;
  put(old_text);
  return system_text(err);
}

bool lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

Result<std::string, std::string> read_profile_fd(int fd) {
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(system_text(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(text)) return unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

std::string profile_path(std::string_view home) {
  std::string path(home);
  if (!path.empty() && path.back() != '/') path += '/';
  path += ".velmor/config";
  return path;
}

std::optional<SectionRange> find_profile_section(std::string_view text, std::string_view name) {
  const std::string header = "[profile=" + std::string(name) + "]";
  const std::size_t start = text.find(header);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t next = text.find("\n[", start + header.size());
  return SectionRange{start, next == std::string_view::npos ? text.size() : next};
}

Profile parse_profile(std::string_view section) {
  Profile profile;
  const auto lines = split_lines(section);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t eq = lines[i].find('=');
    if (eq == std::string_view::npos) continue;
    profile[std::string(trim_unicode_space(lines[i].substr(0, eq)))] =
        std::string(trim_unicode_space(lines[i].substr(eq + 1)));
  }
  return profile;
}

std::string rebuild_section(std::string_view section, const Profile& profile) {
  const auto lines = split_lines(section);
  // The header line never holds a key; a key line is any later line with "=", as the parse reads it.
  std::size_t last_key_line = 0;
  bool has_line[3] = {false, false, false};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t eq = lines[i].find('=');
    if (eq == std::string_view::npos) continue;
    last_key_line = i;
    const std::string_view key = trim_unicode_space(lines[i].substr(0, eq));
    for (std::size_t k = 0; k < 3; ++k) has_line[k] = has_line[k] || key == REWRITTEN_KEYS[k];
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t eq = i == 0 ? std::string_view::npos : line.find('=');
    const std::string_view key =
        eq == std::string_view::npos ? std::string_view{} : trim_unicode_space(line.substr(0, eq));
    if (eq != std::string_view::npos && is_rewritten_key(key)) {
      const auto it = profile.find(std::string(key));
      out.append(key).append("=").append(it == profile.end() ? "" : it->second);
    } else {
      out.append(line);
    }
    out += '\n';
    // A key the section lacks joins it after its last key line, ahead of the blank lines and
    // comments that may lead up to the next section; without it the new value would be lost.
    if (i != last_key_line) continue;
    for (std::size_t k = 0; k < 3; ++k) {
      const auto it = profile.find(std::string(REWRITTEN_KEYS[k]));
      if (has_line[k] || it == profile.end()) continue;
      out.append(REWRITTEN_KEYS[k]).append("=").append(it->second) += '\n';
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

CommandResult<std::string> rewrite_profile_text(std::string_view text, std::string_view name,
                                                const Profile& profile) {
  const auto range = find_profile_section(text, name);
  if (!range) return fail("profile vanished");
  for (const char* key : {"TOKEN", "TOKEN_EXPIRES", "REFRESH_TOKEN"}) {
    const auto it = profile.find(key);
    if (it != profile.end() && it->second.find('\n') != std::string::npos) {
      return fail(std::string("the new ") + key + " holds a line feed; the profile is left as it was");
    }
  }
  std::string updated(text.substr(0, range->start));
  updated += rebuild_section(text.substr(range->start, range->end - range->start), profile);
  updated += text.substr(range->end);
  return updated;
}

Result<std::string, std::string> read_profile_file(const std::string& path) {
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return unexpected(system_text(errno));
  return read_profile_fd(in.fd);
}

int make_temp_file(std::string& name_template) { return ::mkstemp(name_template.data()); }

int open_lock_file(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }

std::string profile_target(const std::string& path) {
  // A symlinked profile stays a symlink: the file it points to is the one replaced.
  std::error_code ec;
  const auto resolved = std::filesystem::canonical(path, ec);
  return ec ? path : resolved.string();
}

namespace {

// The rewrite of target, under a lock the caller holds; in_place is the open file itself when the
// directory already proved to take no new files.
CommandResult<void> rewrite_locked(const std::string& target, Fd& in_place, std::string_view name,
                                   const Profile& profile, const ProfileFileMakers& makers) {
  auto text = in_place.fd >= 0 ? read_profile_fd(in_place.fd) : read_profile_file(target);
  if (!text) return fail(std::move(text).error());
  auto updated = rewrite_profile_text(*text, name, profile);
  if (!updated) return unexpected(std::move(updated).error());
  if (in_place.fd < 0) {
    auto replaced = replace_file(target, *updated, makers);
    if (replaced.kind == Replaced::Kind::failed) return fail(std::move(replaced.error));
    if (replaced.kind == Replaced::Kind::done) return {};
    in_place.fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
    if (in_place.fd < 0) return fail(system_text(errno));
  }
  if (auto err = overwrite_file(in_place.fd, *text, *updated)) return fail(std::move(*err));
  return {};
}

}  // namespace

CommandResult<void> write_back_profile(const std::string& path, std::string_view name,
                                       const Profile& profile, const ProfileFileMakers& makers) {
  const std::string target = profile_target(path);
  // The refresh has already happened at the server, which may have rotated the refresh token:
  // a directory that refuses new files must not cost the new tokens, so the file is then
  // locked and rewritten where it is.
  Fd lock{makers.open_lock(target + ".lock")};
  Fd in_place;
  if (lock.fd < 0) {
    in_place.fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
    if (in_place.fd < 0) return fail(system_text(errno));
  }
  if (!lock_exclusive(lock.fd >= 0 ? lock.fd : in_place.fd)) return fail(system_text(errno));
  return rewrite_locked(target, in_place, name, profile, makers);
}

CommandResult<void> write_back_locked_profile(const std::string& path, std::string_view name,
                                              const Profile& profile, const ProfileFileMakers& makers) {
  Fd in_place;
  return rewrite_locked(profile_target(path), in_place, name, profile, makers);
}

}  // namespace velmor_tunnel::app
