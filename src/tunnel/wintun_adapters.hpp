// Wintun adapters: the service never creates one (xray does), it only deletes them, through the
// driver's library "wintun.dll" beside the executable. The library is loaded at run time for one
// operation and released after it, never linked.
//
// Every step and text lives here and in orphan_cleanup.cpp, portable; the platform is reached
// only through `WintunPlatform`, whose real implementation is in wintun_adapters_windows.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_handle.hpp"

namespace kolva {

// The calling convention and the text type of the library's exports.
#ifdef _WIN32
#define KOLVA_WINTUN_CALL __stdcall
using WintunChar = wchar_t;
#else
#define KOLVA_WINTUN_CALL
using WintunChar = char16_t;
#endif

using WintunAdapterHandle = void*;
// The driver's levels: 0 information, 1 warning, 2 error.
using WintunLoggerCallback = void(KOLVA_WINTUN_CALL*)(int level, std::uint64_t timestamp,
                                                      const WintunChar* message);
using WintunSetLoggerFn = void(KOLVA_WINTUN_CALL*)(WintunLoggerCallback callback);
using WintunOpenAdapterFn = WintunAdapterHandle(KOLVA_WINTUN_CALL*)(const WintunChar* name);
// The LUID is a NET_LUID, one 64-bit value.
using WintunGetAdapterLuidFn = void(KOLVA_WINTUN_CALL*)(WintunAdapterHandle adapter, std::uint64_t* luid);
using WintunCloseAdapterFn = void(KOLVA_WINTUN_CALL*)(WintunAdapterHandle adapter);

// Any entry point as the lookup returns it; cast to its own type before it is called.
using LibraryEntryPoint = void (*)();

// A library loaded at run time; destroying it releases it (FreeLibrary).
class LoadedLibrary {
 public:
  virtual ~LoadedLibrary() = default;
  // GetProcAddress: the entry point, or null when the library does not export it.
  virtual LibraryEntryPoint entry_point(const char* name) = 0;
};

// What the adapter operations need of the platform. One object stands for one process: it also
// keeps whether the driver's logger has been registered in it.
class WintunPlatform {
 public:
  virtual ~WintunPlatform() = default;
  // The running executable's full path, or the operating-system error text.
  virtual std::expected<std::u16string, std::string> current_exe() = 0;
  // LoadLibraryExW by the full path with no flags; the error is the operating-system error text.
  virtual std::expected<std::unique_ptr<LoadedLibrary>, std::string> load_library(
      std::u16string_view path) = 0;
  // The calling thread's last error, as the library's last call left it, as an error text.
  virtual std::string last_error_text() = 0;
  // One GetAdaptersAddresses call with no reserved pointer; `buffer` is null for the size query.
  virtual std::uint32_t get_adapters_addresses(std::uint32_t family, std::uint32_t flags, std::byte* buffer,
                                               std::uint32_t& size) = 0;
  // The FriendlyName of each record in a buffer that a data query filled, from the first record
  // through the Next links; a null name is the empty text.
  virtual std::vector<std::u16string> friendly_names(const std::byte* buffer) = 0;

  // Set, atomically, by the first open of an adapter in the process.
  std::atomic<bool> logger_registered{false};
};

// An adapter handle, closed through the library's WintunCloseAdapter.
struct WintunAdapterTraits {
  using Handle = WintunAdapterHandle;
  static constexpr WintunAdapterHandle none = nullptr;
  static bool is_open(WintunAdapterHandle handle) { return handle != nullptr; }
  void close(WintunAdapterHandle handle) const { close_adapter(handle); }
  WintunCloseAdapterFn close_adapter = nullptr;
};

// An adapter that WintunOpenAdapter opened, owned by the operation that opened it. Deleting it
// (WintunLayer::delete_adapter) closes its handle; one that is dropped unused is closed too.
class WintunAdapter {
 public:
  WintunAdapter(WintunAdapterHandle handle, std::uint64_t luid, WintunCloseAdapterFn close) noexcept
      : handle_(handle, {close}), luid_(luid) {}
  WintunAdapter(WintunAdapter&&) noexcept = default;
  WintunAdapter& operator=(WintunAdapter&&) = delete;

  std::uint64_t luid() const noexcept { return luid_; }
  void close() noexcept { handle_.reset(); }

 private:
  UniqueHandle<WintunAdapterTraits> handle_;
  std::uint64_t luid_;
};

// The loaded "wintun.dll" with its entry points, for the length of one operation; destroying it
// releases the library, so it must outlive the adapters it opened.
class WintunLayer {
 public:
  // Loads the library and looks up all fourteen entry points; one missing fails the load.
  static std::expected<WintunLayer, std::string> load(WintunPlatform& platform, std::u16string_view path);

  // The first open in the process registers the driver's logger, whose messages are then logged
  // under `log_target`. A null handle from WintunOpenAdapter is an error naming it.
  std::expected<WintunAdapter, std::string> open(std::string_view name, const char* log_target);
  // WintunCloseAdapter, and no other call.
  void delete_adapter(WintunAdapter adapter) noexcept { adapter.close(); }

 private:
  WintunLayer(WintunPlatform& platform, std::unique_ptr<LoadedLibrary> library) noexcept
      : platform_(&platform), library_(std::move(library)) {}

  WintunPlatform* platform_;
  std::unique_ptr<LoadedLibrary> library_;
  WintunSetLoggerFn set_logger_ = nullptr;
  WintunOpenAdapterFn open_adapter_ = nullptr;
  WintunGetAdapterLuidFn get_adapter_luid_ = nullptr;
  WintunCloseAdapterFn close_adapter_ = nullptr;
};

// Loads "wintun.dll" from the running executable's directory. The error tells which step
// failed, for the caller's own texts.
struct WintunLoadError {
  enum class Step { current_exe, no_parent, load };
  Step step;
  std::string detail;        // the platform's or the layer's error text (empty for no_parent)
  std::string library_path;  // for Step::load
};
std::expected<WintunLayer, WintunLoadError> load_wintun_beside_exe(WintunPlatform& platform);

// The caller's texts for the three steps: "{}" with the platform's error text; no argument;
// "{}" with the library path, then "{}" with the layer's error text.
struct WintunLoadTexts {
  const char* current_exe_failed;
  const char* no_parent;
  const char* load_failed;
};
std::string wintun_load_error_text(const WintunLoadError& error, const WintunLoadTexts& texts);

// The directory part of a Windows path, without a trailing separator unless it is a root ("C:\").
// Nothing when the path is a root, a bare file name or empty: the library is only ever loaded by
// a full path.
std::optional<std::u16string> windows_parent_directory(std::u16string_view path);

// The callback that the driver's logger calls: the message goes to the service log with the
// prefix "WinTun: " at the driver's level, under the target of whoever registered it.
void KOLVA_WINTUN_CALL wintun_log_callback(int level, std::uint64_t timestamp, const WintunChar* message);

// Deletes the Wintun adapter of that name when one can be opened. Used by the bring-up (to clear
// a stale adapter) and by the tear-down; it logs every outcome and always returns.
void delete_adapter_by_name(WintunPlatform& platform, std::string_view name);

#ifdef _WIN32
WintunPlatform& system_wintun_platform();
#endif

}  // namespace kolva
