#include "tunnel/wintun_adapters.hpp"

#include <array>

#include "base/debug_form.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/utf8_text.hpp"
#include "tunnel/windows_path.hpp"

namespace kolva {
namespace {

constexpr const char* kTarget = TUN_CTRL_WINDOWS_LOG_TARGET;

// Every text that the adapter deletion and the Wintun layer log or return.
namespace text {
constexpr char current_exe_failed[] = "tun_ctrl: current_exe: {}";
constexpr char no_parent[] = "tun_ctrl: exe has no parent directory";
constexpr char load_failed[] = "tun_ctrl: load wintun.dll from {}: {}";
constexpr WintunLoadTexts load_texts{current_exe_failed, no_parent, load_failed};
constexpr char cannot_load[] = "[tun_ctrl] tun_down: cannot load wintun.dll: {}";
constexpr char not_found[] = "[tun_ctrl] tun_down: adapter '{}' not found (already removed): {}";
constexpr char deleted[] = "[tun_ctrl] tun_down: adapter '{}' deleted via open+delete";

constexpr char missing_entry_point[] = "missing entry point {}";
constexpr char open_failed[] = "WintunOpenAdapter failed: {}";
constexpr char name_with_nul[] = "WintunOpenAdapter: the adapter name holds a NUL character";
}  // namespace text

// Every export of the library, in the order of the lookup. The service calls four of them, but a
// library that lacks any one is not a Wintun it can trust.
constexpr std::array<const char*, 14> kEntryPoints = {"WintunCreateAdapter",
                                                      "WintunCloseAdapter",
                                                      "WintunOpenAdapter",
                                                      "WintunGetAdapterLUID",
                                                      "WintunGetRunningDriverVersion",
                                                      "WintunDeleteDriver",
                                                      "WintunSetLogger",
                                                      "WintunStartSession",
                                                      "WintunEndSession",
                                                      "WintunGetReadWaitEvent",
                                                      "WintunReceivePacket",
                                                      "WintunReleaseReceivePacket",
                                                      "WintunAllocateSendPacket",
                                                      "WintunSendPacket"};

constexpr char16_t kLibraryName[] = u"wintun.dll";

// Which module's target the driver's messages are logged under: the one whose open registered
// the logger. The targets are string constants.
std::atomic<const char*>& wintun_log_target() {
  static std::atomic<const char*> target{kTarget};
  return target;
}

}  // namespace

std::optional<std::u16string> windows_parent_directory(std::u16string_view path) {
  if (!is_full_windows_path(path)) return std::nullopt;
  return windows_path_parent(path);
}

std::expected<WintunLayer, std::string> WintunLayer::load(WintunPlatform& platform,
                                                          std::u16string_view path) {
  auto library = platform.load_library(path);
  if (!library) return std::unexpected(std::move(library.error()));
  std::array<LibraryEntryPoint, kEntryPoints.size()> found{};
  for (std::size_t i = 0; i < kEntryPoints.size(); ++i) {
    found[i] = (*library)->entry_point(kEntryPoints[i]);
    if (found[i] == nullptr) return std::unexpected(fmt::format(text::missing_entry_point, kEntryPoints[i]));
  }
  WintunLayer layer(platform, std::move(*library));
  // The casts give each entry point back the type it is exported with.
  layer.close_adapter_ = reinterpret_cast<WintunCloseAdapterFn>(found[1]);
  layer.open_adapter_ = reinterpret_cast<WintunOpenAdapterFn>(found[2]);
  layer.get_adapter_luid_ = reinterpret_cast<WintunGetAdapterLuidFn>(found[3]);
  layer.set_logger_ = reinterpret_cast<WintunSetLoggerFn>(found[6]);
  return layer;
}

std::expected<WintunAdapter, std::string> WintunLayer::open(std::string_view name, const char* log_target) {
  if (!platform_->logger_registered.exchange(true)) {
    wintun_log_target().store(log_target);
    set_logger_(&wintun_log_callback);
  }
  // The driver would read the name only up to a NUL, and open another adapter than the one named.
  if (name.find('\0') != std::string_view::npos) return std::unexpected(std::string(text::name_with_nul));
  const std::u16string utf16 = utf8_to_utf16(name);
  const std::basic_string<WintunChar> argument(utf16.begin(), utf16.end());
  WintunAdapterHandle handle = open_adapter_(argument.c_str());
  if (handle == nullptr) return std::unexpected(fmt::format(text::open_failed, platform_->last_error_text()));
  std::uint64_t luid = 0;
  get_adapter_luid_(handle, &luid);
  return WintunAdapter(handle, luid, close_adapter_);
}

std::string wintun_load_error_text(const WintunLoadError& error, const WintunLoadTexts& texts) {
  switch (error.step) {
    case WintunLoadError::Step::current_exe:
      return fmt::format(fmt::runtime(texts.current_exe_failed), error.detail);
    case WintunLoadError::Step::no_parent:
      return texts.no_parent;
    case WintunLoadError::Step::load:
      break;
  }
  return fmt::format(fmt::runtime(texts.load_failed), error.library_path, error.detail);
}

std::expected<WintunLayer, WintunLoadError> load_wintun_beside_exe(WintunPlatform& platform) {
  using Step = WintunLoadError::Step;
  auto exe = platform.current_exe();
  if (!exe) return std::unexpected(WintunLoadError{Step::current_exe, std::move(exe.error()), {}});
  auto directory = windows_parent_directory(*exe);
  if (!directory) return std::unexpected(WintunLoadError{Step::no_parent, {}, {}});
  std::u16string path = std::move(*directory);
  if (!is_windows_path_separator(path.back())) path += u'\\';
  path += kLibraryName;
  auto layer = WintunLayer::load(platform, path);
  if (!layer)
    return std::unexpected(WintunLoadError{Step::load, std::move(layer.error()), utf16_to_utf8_lossy(path)});
  return std::move(*layer);
}

void KOLVA_WINTUN_CALL wintun_log_callback(int level, std::uint64_t /*timestamp*/,
                                           const WintunChar* message) {
  // Called by the driver's library: nothing may escape into it.
  try {
    const LogLevel log_level = level == 2 ? LogLevel::error : level == 1 ? LogLevel::warn : LogLevel::info;
    std::u16string utf16;
    if (message != nullptr)
      for (const WintunChar* p = message; *p != 0; ++p)
        utf16 += static_cast<char16_t>(*p);
    // The driver may quote an adapter's name, which an xray configuration can choose.
    log_wintun_message(log_level, wintun_log_target().load(),
                       escape_control_characters(utf16_to_utf8_lossy(utf16)));
  } catch (...) {
    // Out of memory: the driver's message is lost.
  }
}

void delete_adapter_by_name(WintunPlatform& platform, std::string_view name) {
  auto layer = load_wintun_beside_exe(platform);
  if (!layer) {
    log_warn(kTarget, text::cannot_load, wintun_load_error_text(layer.error(), text::load_texts));
    return;
  }
  auto adapter = layer->open(name, kTarget);
  if (!adapter) {
    log_debug(kTarget, text::not_found, name, adapter.error());
    return;
  }
  layer->delete_adapter(std::move(*adapter));
  log_info(kTarget, text::deleted, name);
}

}  // namespace kolva
