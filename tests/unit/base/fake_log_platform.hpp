// A LogPlatform over real folders and files with made-up owners and DACLs: the security that a
// test gives a folder or file is what the log's upkeep reads, and what protect() changes; the rest
// (kinds, places, writes, renames) is the file system's.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log_files.hpp"

namespace kolva::testing {

// The DACL that the fake gives a folder it makes, and protect() any folder.
inline std::vector<AllowedAccess> protected_log_dacl() {
  return {{.sid = "S-1-5-18", .mask = 0x1f01ff},
          {.sid = "S-1-5-32-544", .mask = 0x1f01ff},
          {.sid = "S-1-5-32-545", .mask = 0x1200a9}};
}

class FakeLogPlatform final : public LogPlatform {
 public:
  struct Folder {
    std::string owner;
    std::optional<std::vector<AllowedAccess>> dacl = protected_log_dacl();
    std::optional<std::string> hold_fails;
    std::optional<std::string> security_fails;
    std::optional<std::string> protect_fails;
    int protections = 0;
  };
  struct File {
    std::optional<std::string> owner;  // this process's account when nothing
    std::optional<std::string> owner_fails;
    std::optional<std::string> names_fail;  // else the real file's count of names
    std::optional<std::string> truncate_fails;
  };

  std::string own = "S-1-5-21-1000-2000-3000-1001";
  // By path; a folder that create_folder makes is added with this process's account as owner.
  std::map<std::filesystem::path, Folder> folders;
  std::map<std::filesystem::path, File> files;
  std::optional<std::string> replace_fails;
  // Runs after each rename that replace() made: what another account does between a rotation's
  // rename and the open of the fresh file.
  std::function<void()> after_replace;

  std::string own_account() noexcept override { return own; }

  std::expected<void, std::string> create_folder(const std::filesystem::path& dir) noexcept override {
    const bool existed = std::filesystem::exists(std::filesystem::symlink_status(dir));
    auto made = system_log_platform().create_folder(dir);
    if (made && !existed) folders.try_emplace(dir, Folder{.owner = own});
    return made;
  }

  std::expected<std::unique_ptr<HeldFolder>, std::string> hold_folder(
      const std::filesystem::path& dir) noexcept override {
    Folder& folder = folders.try_emplace(dir, Folder{.owner = own}).first->second;
    if (folder.hold_fails) return std::unexpected(*folder.hold_fails);
    auto real = system_log_platform().hold_folder(dir);
    if (!real) return real;
    return std::make_unique<Held>(std::move(*real), folder);
  }

  std::expected<std::unique_ptr<AppendFile>, std::string> open_append(
      const std::filesystem::path& file) noexcept override {
    auto real = system_log_platform().open_append(file);
    if (!real) return real;
    return std::make_unique<Opened>(std::move(*real), files[file], own);
  }

  std::expected<void, std::string> replace(const std::filesystem::path& from,
                                           const std::filesystem::path& to) noexcept override {
    if (replace_fails) return std::unexpected(*replace_fails);
    auto replaced = system_log_platform().replace(from, to);
    if (replaced && after_replace) after_replace();
    return replaced;
  }

 private:
  class Held final : public HeldFolder {
   public:
    Held(std::unique_ptr<HeldFolder> real, Folder& folder) : real_(std::move(real)), folder_(folder) {}
    Kind kind() noexcept override { return real_->kind(); }
    std::expected<EntrySecurity, std::string> security() noexcept override {
      if (folder_.security_fails) return std::unexpected(*folder_.security_fails);
      return EntrySecurity{.owner = folder_.owner, .dacl = folder_.dacl};
    }
    std::expected<void, std::string> protect() noexcept override {
      if (folder_.protect_fails) return std::unexpected(*folder_.protect_fails);
      ++folder_.protections;
      folder_.dacl = protected_log_dacl();
      return {};
    }
    const std::filesystem::path& path() const noexcept override { return real_->path(); }
    bool in_place() noexcept override { return real_->in_place(); }

   private:
    std::unique_ptr<HeldFolder> real_;
    Folder& folder_;
  };

  class Opened final : public AppendFile {
   public:
    Opened(std::unique_ptr<AppendFile> real, File& file, std::string own)
        : real_(std::move(real)), file_(file), own_(std::move(own)) {}
    void append(std::string_view bytes) noexcept override { real_->append(bytes); }
    std::optional<std::uint64_t> size() noexcept override { return real_->size(); }
    bool is_at(const std::filesystem::path& path) noexcept override { return real_->is_at(path); }
    std::expected<void, std::string> truncate() noexcept override {
      if (file_.truncate_fails) return std::unexpected(*file_.truncate_fails);
      return real_->truncate();
    }
    std::expected<std::string, std::string> owner() noexcept override {
      if (file_.owner_fails) return std::unexpected(*file_.owner_fails);
      return file_.owner.value_or(own_);
    }
    std::expected<std::uint32_t, std::string> name_count() noexcept override {
      if (file_.names_fail) return std::unexpected(*file_.names_fail);
      return real_->name_count();
    }
    std::intptr_t native_handle() const noexcept override { return real_->native_handle(); }

   private:
    std::unique_ptr<AppendFile> real_;
    File& file_;
    std::string own_;
  };
};

}  // namespace kolva::testing
