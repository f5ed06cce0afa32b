#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "app/auth/profile.hpp"
#include "temp_home.hpp"

namespace velmor_tunnel::app {
namespace {

using testing::TempHome;

std::string section_of(std::string_view text, std::string_view name) {
  const auto r = find_profile_section(text, name);
  return r ? std::string(text.substr(r->start, r->end - r->start)) : "<none>";
}

TEST(ProfilePath, JoinsHomeWithoutDoubledSeparator) {
  EXPECT_EQ(profile_path("/home/u"), "/home/u/.velmor/config");
  EXPECT_EQ(profile_path("/home/u/"), "/home/u/.velmor/config");
  EXPECT_EQ(profile_path(""), ".velmor/config");
}

TEST(FindProfileSection, Cases) {
  struct Case {
    const char* text;
    const char* name;
    const char* section;
  } cases[] = {
      {"[profile=a]\nTOKEN=x\n[profile=b]\nTOKEN=y", "a", "[profile=a]\nTOKEN=x"},
      {"[profile=a]\nTOKEN=x\n[profile=b]\nTOKEN=y", "b", "[profile=b]\nTOKEN=y"},
      // The header of a does not match the section of ab.
      {"[profile=ab]\nTOKEN=x\n", "a", "<none>"},
      // A header in the middle of a line starts the section at its "[".
      {"junk [profile=a] tail\nTOKEN=x", "a", "[profile=a] tail\nTOKEN=x"},
      // The first occurrence wins, even inside another section's line.
      {"[profile=b]\nNOTE=[profile=a]\nTOKEN=b\n[profile=a]\nTOKEN=a", "a", "[profile=a]\nTOKEN=b"},
      // Only a line feed followed by "[" ends a section; the line feed stays outside.
      {"[profile=a]\r\nTOKEN=x\r\n\r\n[other]", "a", "[profile=a]\r\nTOKEN=x\r\n\r"},
      {"[profile=a]\nK=v [x]\n", "a", "[profile=a]\nK=v [x]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(section_of(c.text, c.name), c.section) << c.text;
}

TEST(ParseProfile, TrimsKeysAndValuesAndSkipsTheHeaderLine) {
  const Profile p = parse_profile(
      "[profile=a] X=ignored\r\n  TOKEN \t=  abc  \r\nURL=https://h/?a=b\nno equals here\n"
      "TOKEN=later\n\xC2\xA0" "KEY\xE2\x80\x83=\xE3\x80\x80v\n=empty key\nLAST=1");
  const Profile expected{{"TOKEN", "later"}, {"URL", "https://h/?a=b"}, {"KEY", "v"}, {"", "empty key"}, {"LAST", "1"}};
  EXPECT_EQ(p, expected);
}

TEST(RebuildSection, RewritesTheThreeKeysAndKeepsTheRest) {
  const Profile p{{"TOKEN", "new"}, {"TOKEN_EXPIRES", "1700000000.5"}, {"OTHER", "ignored"}};
  // Both TOKEN lines are replaced; REFRESH_TOKEN is not in the profile, so it becomes empty;
  // CRLF becomes LF and the trailing blank lines go.
  EXPECT_EQ(rebuild_section("[profile=a]\r\n TOKEN = old\r\nTOKEN=older\r\nTOKEN_EXPIRES=1\r\nREFRESH_TOKEN=r\r\n"
                            "# comment\r\nBASE_URL = keep \r\n\r\n\n",
                            p),
            "[profile=a]\nTOKEN=new\nTOKEN=new\nTOKEN_EXPIRES=1700000000.5\nREFRESH_TOKEN=\n# comment\n"
            "BASE_URL = keep ");
}

// A refreshed value whose key the section lacks would be lost (and the token refreshed on every
// run, or never again): it is added after the section's last key line.
TEST(RebuildSection, AddsTheKeysTheSectionLacks) {
  const Profile all{{"TOKEN", "new"}, {"TOKEN_EXPIRES", "2000"}, {"REFRESH_TOKEN", "r2"}, {"OTHER", "o"}};
  const Profile no_refresh{{"TOKEN", "new"}, {"TOKEN_EXPIRES", "2000"}, {"REFRESH_TOKEN", "r1"}};
  const Profile token_only{{"TOKEN", "new"}};
  struct Case {
    const char* what;
    const char* section;
    const Profile& profile;
    const char* rebuilt;
  } cases[] = {
      {"no TOKEN", "[profile=a]\nTOKEN_EXPIRES=1\nREFRESH_TOKEN=r1\nX=1", all,
       "[profile=a]\nTOKEN_EXPIRES=2000\nREFRESH_TOKEN=r2\nX=1\nTOKEN=new"},
      {"no TOKEN_EXPIRES", "[profile=a]\nTOKEN=old\nREFRESH_TOKEN=r1\nX=1\n", all,
       "[profile=a]\nTOKEN=new\nREFRESH_TOKEN=r2\nX=1\nTOKEN_EXPIRES=2000"},
      {"no REFRESH_TOKEN", "[profile=a]\nTOKEN=old\nTOKEN_EXPIRES=1", all,
       "[profile=a]\nTOKEN=new\nTOKEN_EXPIRES=2000\nREFRESH_TOKEN=r2"},
      {"all three, in their order", "[profile=a]\nAUTH_SERVER_CLIENT_ID=c\n", all,
       "[profile=a]\nAUTH_SERVER_CLIENT_ID=c\nTOKEN=new\nTOKEN_EXPIRES=2000\nREFRESH_TOKEN=r2"},
      {"only the header", "[profile=a]", all, "[profile=a]\nTOKEN=new\nTOKEN_EXPIRES=2000\nREFRESH_TOKEN=r2"},
      {"header in the middle of a line", "[profile=a] K=v\n", all,
       "[profile=a] K=v\nTOKEN=new\nTOKEN_EXPIRES=2000\nREFRESH_TOKEN=r2"},
      // Blank lines and comments after the last key line stay after the added keys (they
      // may lead up to the next section); trailing blank lines go as always.
      {"trailing comment and blank lines", "[profile=a]\r\nREFRESH_TOKEN=r1\r\n\r\n# work below\r\n\r\n",
       no_refresh, "[profile=a]\nREFRESH_TOKEN=r1\nTOKEN=new\nTOKEN_EXPIRES=2000\n\n# work below"},
      {"comment between key lines", "[profile=a]\n# first\nREFRESH_TOKEN=r1\n# last", no_refresh,
       "[profile=a]\n# first\nREFRESH_TOKEN=r1\nTOKEN=new\nTOKEN_EXPIRES=2000\n# last"},
      {"no final line feed, CR left", "[profile=a]\nREFRESH_TOKEN=r1\r", no_refresh,
       "[profile=a]\nREFRESH_TOKEN=r1\nTOKEN=new\nTOKEN_EXPIRES=2000"},
      // A key the profile does not hold is not added; one the section has is only rewritten.
      {"profile without the key", "[profile=a]\nX=1\n", token_only, "[profile=a]\nX=1\nTOKEN=new"},
      {"key with blanks counts as present", "[profile=a]\n TOKEN_EXPIRES =1\nTOKEN\t= old\n", token_only,
       "[profile=a]\nTOKEN_EXPIRES=\nTOKEN=new"},
  };
  for (const auto& c : cases) EXPECT_EQ(rebuild_section(c.section, c.profile), c.rebuilt) << c.what;
}

// The whole file: only the named section grows, wherever it stands, and every other byte stays.
TEST(RewriteProfileText, AddsMissingKeysInsideTheSectionOnly) {
  const Profile fresh{{"TOKEN", "new"}, {"TOKEN_EXPIRES", "2000"}, {"REFRESH_TOKEN", "r2"}};
  struct Case {
    const char* what;
    const char* text;
    const char* rewritten;
  } cases[] = {
      {"section in the middle",
       "# top\n[profile=x]\nTOKEN=x\n\n[profile=a]\nREFRESH_TOKEN=r1\n\n# b next\n[profile=b]\nK=v\n",
       "# top\n[profile=x]\nTOKEN=x\n\n[profile=a]\nREFRESH_TOKEN=r2\nTOKEN=new\nTOKEN_EXPIRES=2000\n\n# b next\n"
       "[profile=b]\nK=v\n"},
      {"section first", "[profile=a]\nTOKEN=t\n[profile=b]\nK=v",
       "[profile=a]\nTOKEN=new\nTOKEN_EXPIRES=2000\nREFRESH_TOKEN=r2\n[profile=b]\nK=v"},
      {"section last", "[profile=b]\nK=v\n[profile=a]\nTOKEN=t\nREFRESH_TOKEN=r1\n",
       "[profile=b]\nK=v\n[profile=a]\nTOKEN=new\nREFRESH_TOKEN=r2\nTOKEN_EXPIRES=2000"},
      {"last without final line feed", "[profile=b]\nK=v\n[profile=a]\nTOKEN_EXPIRES=1",
       "[profile=b]\nK=v\n[profile=a]\nTOKEN_EXPIRES=2000\nTOKEN=new\nREFRESH_TOKEN=r2"},
      {"CRLF file", "[profile=a]\r\nREFRESH_TOKEN=r1\r\n\r\n[profile=b]\r\nK=v\r\n",
       "[profile=a]\nREFRESH_TOKEN=r2\nTOKEN=new\nTOKEN_EXPIRES=2000\n[profile=b]\r\nK=v\r\n"},
  };
  for (const auto& c : cases) {
    const auto r = rewrite_profile_text(c.text, "a", fresh);
    ASSERT_TRUE(r) << c.what << ": " << r.error().display();
    EXPECT_EQ(*r, c.rewritten) << c.what;
  }
}

TEST(RewriteProfileText, KeepsEverythingOutsideTheSection) {
  const Profile p{{"TOKEN", "new"}, {"TOKEN_EXPIRES", "2000"}};
  const auto r = rewrite_profile_text("# a=1\n[profile=a]\r\nTOKEN=old\r\n\r\n[profile=b]\nTOKEN=b", "a", p);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "# a=1\n[profile=a]\nTOKEN=new\nTOKEN_EXPIRES=2000\n[profile=b]\nTOKEN=b");
}

TEST(RewriteProfileText, Refusals) {
  const std::string text = "[profile=a]\nTOKEN=old\nTOKEN_EXPIRES=1\nREFRESH_TOKEN=r\n";
  struct Case {
    const char* name;
    Profile profile;
    const char* error;
  } cases[] = {
      {"b", {{"TOKEN", "new"}}, "profile vanished"},
      {"a", {{"TOKEN", "x\n[profile=b]"}}, "the new TOKEN holds a line feed; the profile is left as it was"},
      {"a", {{"TOKEN", "x"}, {"TOKEN_EXPIRES", "1\n"}},
       "the new TOKEN_EXPIRES holds a line feed; the profile is left as it was"},
      {"a", {{"REFRESH_TOKEN", "\nBASE_URL=http://elsewhere"}},
       "the new REFRESH_TOKEN holds a line feed; the profile is left as it was"},
  };
  for (const auto& c : cases) {
    const auto r = rewrite_profile_text(text, c.name, c.profile);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
  }
  // Other keys are not written, so their values do not matter.
  EXPECT_TRUE(rewrite_profile_text(text, "a", Profile{{"NOTE", "two\nlines"}}));
}

class WriteBackProfile : public ::testing::Test {
 protected:
  TempHome home;
  const Profile fresh{{"TOKEN", "new"}, {"TOKEN_EXPIRES", "2000"}, {"REFRESH_TOKEN", "r2"}};
};

TEST_F(WriteBackProfile, ReplacesOnlyTheSection) {
  home.write_config("# top\n[profile=a]\r\nTOKEN=old\r\nTOKEN_EXPIRES=1\r\nREFRESH_TOKEN=r1\r\n\r\n"
                    "[profile=b]\nTOKEN=b\n");
  ASSERT_TRUE(write_back_profile(home.config_path(), "a", fresh));
  EXPECT_EQ(home.read_config(),
            "# top\n[profile=a]\nTOKEN=new\nTOKEN_EXPIRES=2000\nREFRESH_TOKEN=r2\n[profile=b]\nTOKEN=b\n");
}

TEST_F(WriteBackProfile, LastSectionLosesItsFinalLineFeed) {
  home.write_config("[profile=a]\nTOKEN=old\n\n");
  ASSERT_TRUE(write_back_profile(home.config_path(), "a", fresh));
  EXPECT_EQ(home.read_config(), "[profile=a]\nTOKEN=new\nTOKEN_EXPIRES=2000\nREFRESH_TOKEN=r2");
}

TEST_F(WriteBackProfile, KeepsPermissionsAndLeavesNoTemporaryFile) {
  home.write_config("[profile=a]\nTOKEN=old\n");
  ASSERT_EQ(::chmod(home.config_path().c_str(), 0640), 0);
  ASSERT_TRUE(write_back_profile(home.config_path(), "a", fresh));
  struct stat st {};
  ASSERT_EQ(::stat(home.config_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home.dir() / ".velmor")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config", "config.lock"}));
}

TEST_F(WriteBackProfile, SymlinkedProfileStaysALink) {
  const auto real = home.dir() / "real-config";
  std::ofstream(real) << "[profile=a]\nTOKEN=old\n";
  std::filesystem::create_symlink(real, home.config_path());
  ASSERT_TRUE(write_back_profile(home.config_path(), "a", fresh));
  EXPECT_TRUE(std::filesystem::is_symlink(home.config_path()));
  EXPECT_EQ(home.read_config(), "[profile=a]\nTOKEN=new\nTOKEN_EXPIRES=2000\nREFRESH_TOKEN=r2");
}

TEST_F(WriteBackProfile, VanishedSectionAndUnreadableFileAreErrors) {
  home.write_config("[profile=b]\nTOKEN=old\n");
  auto r = write_back_profile(home.config_path(), "a", fresh);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "profile vanished");
  EXPECT_EQ(home.read_config(), "[profile=b]\nTOKEN=old\n");

  home.write_config("[profile=a]\nTOKEN=\xFF\n");
  r = write_back_profile(home.config_path(), "a", fresh);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "stream did not contain valid UTF-8");
}

TEST_F(WriteBackProfile, FailedWriteLeavesTheFileAsItWas) {
  const std::string original = "[profile=a]\nTOKEN=old\n" + std::string(4096, '#') + "\n";
  home.write_config(original);
  // A file-size limit below the new text's size makes the write fail half-way, as a full disk would.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_back_profile(home.config_path(), "a", fresh);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "File too large");
  EXPECT_EQ(home.read_config(), original);
  for (const auto& e : std::filesystem::directory_iterator(home.dir() / ".velmor")) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

int refuse_temp(std::string&) {
  errno = EPERM;
  return -1;
}
int refuse_lock(const std::string&) {
  errno = EPERM;
  return -1;
}

// A directory that takes no new files keeps the old file writable: the rewrite then happens in
// the file itself, under the lock file when one exists already, else under a lock on the file.
TEST_F(WriteBackProfile, DirectoryThatRefusesNewFilesGetsAnInPlaceRewrite) {
  struct Case {
    const char* what;
    ProfileFileMakers makers;
    std::vector<std::string> files_after;
  } cases[] = {
      {"no temporary file", {refuse_temp, open_lock_file}, {"config", "config.lock"}},
      {"no lock file", {make_temp_file, refuse_lock}, {"config"}},
      {"neither", {refuse_temp, refuse_lock}, {"config"}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(home.dir() / ".velmor" / "config.lock");
    // The new section is shorter than the old one: nothing of the old text may stay behind it.
    home.write_config("[profile=a]\nTOKEN=" + std::string(100, 'o') + "\nTOKEN_EXPIRES=1\n[profile=b]\nTOKEN=b\n");
    ASSERT_EQ(::chmod(home.config_path().c_str(), 0640), 0);
    const auto r = write_back_profile(home.config_path(), "a", fresh, c.makers);
    ASSERT_TRUE(r) << c.what << ": " << r.error().display();
    EXPECT_EQ(home.read_config(), "[profile=a]\nTOKEN=new\nTOKEN_EXPIRES=2000\nREFRESH_TOKEN=r2\n[profile=b]\nTOKEN=b\n")
        << c.what;
    struct stat st {};
    ASSERT_EQ(::stat(home.config_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << c.what;
    EXPECT_EQ(names_in(home.dir() / ".velmor"), c.files_after) << c.what;
  }
}

TEST_F(WriteBackProfile, InPlaceRewriteKeepsTheErrorTexts) {
  home.write_config("[profile=b]\nTOKEN=old\n");
  auto r = write_back_profile(home.config_path(), "a", fresh, {refuse_temp, refuse_lock});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "profile vanished");
  EXPECT_EQ(home.read_config(), "[profile=b]\nTOKEN=old\n");
  std::filesystem::remove(home.config_path());
  r = write_back_profile(home.config_path(), "a", fresh, {refuse_temp, refuse_lock});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "No such file or directory");
}

// The same through the file system itself: chattr +i on ~/.velmor refuses new files, also to
// root. Not every file system has the flag (tmpfs has not), nor every process the right to set it.
class ImmutableDir {
 public:
  explicit ImmutableDir(const std::filesystem::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY)) {
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    old_flags_ = flags;
    flags |= FS_IMMUTABLE_FL;
    if (::ioctl(fd_, FS_IOC_SETFLAGS, &flags) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    set_ = true;
  }
  ~ImmutableDir() {
    if (set_) ::ioctl(fd_, FS_IOC_SETFLAGS, &old_flags_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool set() const { return set_; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  int old_flags_ = 0;
  bool set_ = false;
  std::string error_;
};

TEST_F(WriteBackProfile, ImmutableDirectoryKeepsTheNewTokens) {
  home.write_config("[profile=a]\nTOKEN=old\nTOKEN_EXPIRES=1\nREFRESH_TOKEN=r1\n");
  ImmutableDir immutable(home.dir() / ".velmor");
  if (!immutable.set()) GTEST_SKIP() << "cannot make a directory immutable here: " << immutable.error();
  const auto r = write_back_profile(home.config_path(), "a", fresh);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(home.read_config(), "[profile=a]\nTOKEN=new\nTOKEN_EXPIRES=2000\nREFRESH_TOKEN=r2");
  EXPECT_EQ(names_in(home.dir() / ".velmor"), std::vector<std::string>{"config"});
}

}  // namespace
}  // namespace velmor_tunnel::app
