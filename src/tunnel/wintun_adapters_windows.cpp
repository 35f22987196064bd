// The platform of the adapter operations: the executable's path, the library loader and the IP
// Helper's adapter list.
#include <winsock2.h>
// iphlpapi.h declares the adapter records only after winsock2.h.
#include <iphlpapi.h>
#include <windows.h>

#include "base/os_error.hpp"
#include "base/unique_handle.hpp"
#include "tunnel/wintun_adapters.hpp"

namespace kolva {
namespace {

// Lets UniqueHandle release a module with FreeLibrary; null is the empty state.
struct LibraryTraits {
  using Handle = HMODULE;
  static constexpr HMODULE none = nullptr;
  static bool is_open(HMODULE module) { return module != nullptr; }
  void close(HMODULE module) const { FreeLibrary(module); }
};

// Entry points it hands out must not be called once it has been destroyed and the module freed.
class WindowsLibrary final : public LoadedLibrary {
 public:
  explicit WindowsLibrary(HMODULE module) noexcept : module_(module) {}

  LibraryEntryPoint entry_point(const char* name) override {
    return reinterpret_cast<LibraryEntryPoint>(GetProcAddress(module_.get(), name));
  }

 private:
  UniqueHandle<LibraryTraits> module_;
};

class WindowsWintunPlatform final : public WintunPlatform {
 public:
  std::expected<std::u16string, std::string> current_exe() override {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
      // A null module asks for the executable itself; n counts the copied characters without the
      // NUL.
      const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
      if (n == 0) return std::unexpected(last_os_error_text());
      // A full buffer may hold a cut path: try again with a larger one.
      if (n < path.size()) {
        path.resize(n);
        return std::u16string(path.begin(), path.end());
      }
      // Doubling from MAX_PATH (260) stops at 33280, the first size at or above 0x8000.
      if (path.size() >= 0x8000) return std::unexpected(os_error_text(ERROR_INSUFFICIENT_BUFFER));
      path.resize(path.size() * 2);
    }
  }

  std::expected<std::unique_ptr<LoadedLibrary>, std::string> load_library(std::u16string_view path) override {
    // wchar_t is 16-bit on Windows, so each unit is copied as it is.
    const std::wstring wide(path.begin(), path.end());
    HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, 0);
    if (module == nullptr) return std::unexpected(last_os_error_text());
    return std::make_unique<WindowsLibrary>(module);
  }

  std::string last_error_text() override { return last_os_error_text(); }

  std::uint32_t get_adapters_addresses(std::uint32_t family, std::uint32_t flags, std::byte* buffer,
                                       std::uint32_t& size) override {
    // ULONG stands in for the interface's uint32_t. The call writes the needed length back, so a
    // size query or a too-small buffer tells the caller how much to allocate.
    ULONG length = size;
    const ULONG result = GetAdaptersAddresses(family, flags, nullptr,
                                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer), &length);
    size = length;
    return result;
  }

  std::vector<std::u16string> friendly_names(const std::byte* buffer) override {
    std::vector<std::u16string> names;
    // The buffer must come from a successful data query; the Next links end with null.
    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer); adapter != nullptr;
         adapter = adapter->Next) {
      const wchar_t* name = adapter->FriendlyName;
      names.emplace_back(name == nullptr ? std::u16string() : std::u16string(name, name + wcslen(name)));
    }
    return names;
  }
};

}  // namespace

// A function-local static is built once, on the first call, and is safe to start from any thread.
// Every caller therefore shares one object and one logger_registered flag.
WintunPlatform& system_wintun_platform() {
  static WindowsWintunPlatform platform;
  return platform;
}

}  // namespace kolva
