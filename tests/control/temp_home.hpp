/*
 * Gives each test its own HOME. The constructor creates a unique directory with mkdtemp, adds
 * .velmor, saves the current HOME and points HOME at the new directory. The destructor restores
 * HOME, or unsets it if there was none, then deletes the tree. HOME is process-wide, so two live
 * instances would interfere.
 */
#pragma once
// A fresh temporary directory as HOME for the duration of a test, with ~/.velmor in it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace velmor_tunnel::testing {

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmor-home-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in tmpl in place, so tmpl must stay writable.
    dir_ = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(dir_ / ".velmor");
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", dir_.c_str(), 1);
  }
  ~TempHome() {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1); else ::unsetenv("HOME");
    std::error_code ec;
    // Uses the error_code overload so that cleanup failures are ignored instead of throwing from a
    // destructor.
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }
  std::string config_path() const { return (dir_ / ".velmor" / "config").string(); }
  // The stream is opened in default mode, which replaces any earlier config.
  void write_config(const std::string& text) const { std::ofstream(config_path(), std::ios::binary) << text; }
  std::string read_config() const {
    std::ifstream in(config_path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_home_;
};

}  // namespace velmor_tunnel::testing
