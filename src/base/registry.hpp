// The registry, as far as the service uses it: keys under HKEY_LOCAL_MACHINE in the process's own
// view, one value at a time. Errors are Win32 error codes; os_error_text renders them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kolva {

namespace registry_access {
inline constexpr std::uint32_t kKeyRead = 0x20019;   // KEY_READ
inline constexpr std::uint32_t kKeyWrite = 0x20006;  // KEY_WRITE
}  // namespace registry_access

namespace registry_type {
inline constexpr std::uint32_t kString = 1;          // REG_SZ
inline constexpr std::uint32_t kBinary = 3;          // REG_BINARY
inline constexpr std::uint32_t kDword = 4;           // REG_DWORD
inline constexpr std::uint32_t kDwordBigEndian = 5;  // REG_DWORD_BIG_ENDIAN
}  // namespace registry_type

struct RegistryValue {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const RegistryValue&) const = default;
};

// An open key; closed when destroyed.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // The whole value, however large.
  virtual std::expected<RegistryValue, std::uint32_t> query_value(std::string_view name) = 0;
  virtual std::expected<void, std::uint32_t> set_dword(std::string_view name, std::uint32_t value) = 0;
  virtual std::expected<void, std::uint32_t> delete_value(std::string_view name) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // RegOpenKeyExW on HKEY_LOCAL_MACHINE.
  virtual std::expected<std::unique_ptr<RegistryKey>, std::uint32_t> open_local_machine_key(
      std::string_view path, std::uint32_t access) = 0;
  // RegCreateKeyExW on HKEY_LOCAL_MACHINE: non-volatile, no class, no security attributes; missing
  // keys above it are created too.
  virtual std::expected<std::unique_ptr<RegistryKey>, std::uint32_t> create_local_machine_key(
      std::string_view path, std::uint32_t access) = 0;
};

#ifdef _WIN32
// The machine's registry.
Registry& system_registry();
#endif

}  // namespace kolva
