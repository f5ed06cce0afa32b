#pragma once
// The profile file ~/.velmor/config: sections "[profile=NAME]" holding KEY=VALUE lines.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_error.hpp"

namespace velmor_tunnel::app {

// The keys and values of one section, ordered by key (byte order).
using Profile = std::map<std::string, std::string>;

struct SectionRange {
  std::size_t start = 0;  // the header's "["
  std::size_t end = 0;    // one past the section's last byte
};

// "{HOME}/.velmor/config"; no separator is added after a HOME that ends with one, and an empty
// HOME gives ".velmor/config".
std::string profile_path(std::string_view home);

std::optional<SectionRange> find_profile_section(std::string_view text, std::string_view name);
Profile parse_profile(std::string_view section);

// The section rebuilt with TOKEN, TOKEN_EXPIRES and REFRESH_TOKEN lines taking the profile's
// values; each of them that the profile holds and the section lacks is added as KEY=value after
// the section's last key line (after the header when it has none). Other lines kept, line ends
// made plain line feeds, trailing line feeds dropped.
std::string rebuild_section(std::string_view section, const Profile& profile);

// The file's text with the named section rebuilt and every byte outside it kept; "profile
// vanished" without such a section. A value holding a line feed is refused: written out, it
// would end its line and add lines of its own to the file.
CommandResult<std::string> rewrite_profile_text(std::string_view text, std::string_view name,
                                                const Profile& profile);

// The whole file's text as UTF-8, or the system's or reader's error text.
Result<std::string, std::string> read_profile_file(const std::string& path);

// The two helper files of a rewrite, made beside the profile: each returns an open descriptor,
// or -1 with errno set. Tests put makers that fail in their place.
int make_temp_file(std::string& name_template);  // mkstemp: the trailing XXXXXX filled in
int open_lock_file(const std::string& path);     // created when missing
struct ProfileFileMakers {
  int (*make_temp)(std::string& name_template) = make_temp_file;
  int (*open_lock)(const std::string& path) = open_lock_file;
};

// Where a rewrite of the profile at path goes: the file a symlink points to, else path itself.
// Its lock file is this and ".lock".
std::string profile_target(const std::string& path);

// Rewrites the named section in the file at path. The new text goes to a temporary file in the
// same directory (same permissions, flushed to disk) that then replaces the old one, and an
// advisory lock beside the file keeps concurrent refreshers from interleaving. A directory that
// takes no new files (chattr +i) still lets the file itself be written: without a temporary
// file the text is rewritten in place, and without a lock file the profile itself is locked.
CommandResult<void> write_back_profile(const std::string& path, std::string_view name,
                                       const Profile& profile, const ProfileFileMakers& makers = {});

// The same while the caller already holds the profile's lock (lock_profile in profile_lock.hpp):
// taking it again through another descriptor would wait for itself.
CommandResult<void> write_back_locked_profile(const std::string& path, std::string_view name,
                                              const Profile& profile, const ProfileFileMakers& makers = {});

}  // namespace velmor_tunnel::app
