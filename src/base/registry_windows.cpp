/*
 * Wraps the Windows registry behind the Registry and RegistryKey interfaces. system_registry hands
 * out one process-wide Win32Registry, which opens or creates keys under HKEY_LOCAL_MACHINE from
 * UTF-8 paths. Each key comes back as a Win32RegistryKey that owns the HKEY and closes it with
 * RegCloseKey when destroyed. Every call turns names into UTF-16 with utf8_to_wide, and each
 * failure returns the Win32 status code through std::unexpected.
 */
#include <windows.h>

#include <algorithm>

#include "base/registry.hpp"
#include "base/unique_handle.hpp"
#include "base/utf8_text.hpp"

namespace kolva {
namespace {

// Lets UniqueHandle own an HKEY; nullptr means no key, so a key left null is never passed to
// RegCloseKey.
struct RegistryKeyTraits {
  using Handle = HKEY;
  static constexpr HKEY none = nullptr;
  static bool is_open(HKEY key) { return key != nullptr; }
  void close(HKEY key) const { RegCloseKey(key); }
};

class Win32RegistryKey final : public RegistryKey {
 public:
  explicit Win32RegistryKey(HKEY key) : key_(key) {}

  // Starts with a 2048-byte buffer. While RegQueryValueExW answers ERROR_MORE_DATA, the buffer
  // grows to the size it reports and the query is repeated. For example, a 5000-byte value fails
  // the first call with size 5000, and the second call fills the resized buffer.
  std::expected<RegistryValue, std::uint32_t> query_value(std::string_view name) override {
    const std::wstring wide = utf8_to_wide(name);
    RegistryValue value;
    value.data.resize(2048);
    for (;;) {
      DWORD type = 0;
      DWORD size = static_cast<DWORD>(value.data.size());
      LSTATUS status = RegQueryValueExW(key_.get(), wide.c_str(), nullptr, &type, value.data.data(), &size);
      if (status == ERROR_MORE_DATA) {
        // Keeps the buffer at least one byte long even if the reported size is zero.
        value.data.resize(std::max<DWORD>(size, 1));
        continue;
      }
      if (status != ERROR_SUCCESS) return std::unexpected(static_cast<std::uint32_t>(status));
      value.type = type;
      // On success size holds the bytes actually written, which can be fewer than the buffer
      // holds.
      value.data.resize(size);
      return value;
    }
  }

  std::expected<void, std::uint32_t> set_dword(std::string_view name, std::uint32_t number) override {
    const std::wstring wide = utf8_to_wide(name);
    // REG_DWORD data is little-endian, low byte first: 0x12345678 is stored as 78 56 34 12.
    const BYTE bytes[4] = {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8),
                           static_cast<BYTE>(number >> 16), static_cast<BYTE>(number >> 24)};
    LSTATUS status = RegSetValueExW(key_.get(), wide.c_str(), 0, REG_DWORD, bytes, sizeof bytes);
    if (status != ERROR_SUCCESS) return std::unexpected(static_cast<std::uint32_t>(status));
    return {};
  }

  std::expected<void, std::uint32_t> delete_value(std::string_view name) override {
    // The converted name is a temporary that lives to the end of the full expression, so its c_str
    // stays valid for the call.
    LSTATUS status = RegDeleteValueW(key_.get(), utf8_to_wide(name).c_str());
    if (status != ERROR_SUCCESS) return std::unexpected(static_cast<std::uint32_t>(status));
    return {};
  }

 private:
  UniqueHandle<RegistryKeyTraits> key_;
};

class Win32Registry final : public Registry {
 public:
  std::expected<std::unique_ptr<RegistryKey>, std::uint32_t> open_local_machine_key(
      std::string_view path, std::uint32_t access) override {
    HKEY key = nullptr;
    // access is passed unchanged as the REGSAM rights of the opened key.
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, utf8_to_wide(path).c_str(), 0, access, &key);
    if (status != ERROR_SUCCESS) return std::unexpected(static_cast<std::uint32_t>(status));
    return std::make_unique<Win32RegistryKey>(key);
  }

  std::expected<std::unique_ptr<RegistryKey>, std::uint32_t> create_local_machine_key(
      std::string_view path, std::uint32_t access) override {
    HKEY key = nullptr;
    // Opens the key if it exists and creates it otherwise; the disposition is not asked for, so
    // callers cannot tell which happened. REG_OPTION_NON_VOLATILE keeps a created key across
    // restarts.
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, utf8_to_wide(path).c_str(), 0, nullptr,
                                     REG_OPTION_NON_VOLATILE, access, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return std::unexpected(static_cast<std::uint32_t>(status));
    return std::make_unique<Win32RegistryKey>(key);
  }
};

}  // namespace

// A function-local static, built once on first call with thread-safe initialisation; every caller
// gets the same object.
Registry& system_registry() {
  static Win32Registry registry;
  return registry;
}

}  // namespace kolva
