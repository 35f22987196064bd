// Points "APPDATA" (and so the tunnel's state directory) at a fresh folder for one test, and puts
// the environment back afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace kolva::testing {

class TempAppData {
 public:
  // Remembers whether APPDATA was set at all, so the destructor can tell unset from empty. mkdtemp
  // replaces the XXXXXX in the buffer in place and creates the folder.
  TempAppData() {
    if (const char* old = ::getenv("APPDATA")) saved_ = old;
    std::string pattern = (std::filesystem::temp_directory_path() / "kolva-test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    ::setenv("APPDATA", root_.c_str(), 1);
  }
  // Puts back the earlier APPDATA or unsets it, even if a test changed it meanwhile, then removes
  // the folder tree. The error_code overload keeps the destructor from throwing.
  ~TempAppData() {
    if (saved_) {
      ::setenv("APPDATA", saved_->c_str(), 1);
    } else {
      ::unsetenv("APPDATA");
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempAppData(const TempAppData&) = delete;
  TempAppData& operator=(const TempAppData&) = delete;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::optional<std::string> saved_;
};

// Returns nullopt when the file cannot be opened, letting tests compare a missing file with
// std::nullopt.
inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  // Creates missing parent folders first, so a file can be planted before the code under test has
  // made its directory.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace kolva::testing
