#include "tunnel/wintun_adapters.hpp"

#include <array>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/utf8_text.hpp"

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

bool is_separator(char16_t c) {
  return c == u'\\' || c == u'/';
}

bool is_ascii_letter(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// The end of the next path component at or after `from`.
std::size_t component_end(std::u16string_view path, std::size_t from) {
  while (from < path.size() && !is_separator(path[from]))
    ++from;
  return from;
}

// The length of the prefix and root of a full path ("C:\", "\\server\share\", "\\?\C:\",
// "\\?\UNC\server\share\"); 0 for a relative or drive-relative path.
std::size_t root_length(std::u16string_view path) {
  const auto separator_at = [&](std::size_t i) { return i < path.size() && is_separator(path[i]); };
  if (path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == u':' && is_separator(path[2])) return 3;
  if (!separator_at(0) || !separator_at(1)) return 0;
  std::size_t i = 2;
  if (i + 1 < path.size() && (path[i] == u'?' || path[i] == u'.') && separator_at(i + 1)) {
    i += 2;
    const std::u16string_view rest = path.substr(i);
    const bool unc = rest.size() >= 4 && (rest[0] == u'U' || rest[0] == u'u') &&
                     (rest[1] == u'N' || rest[1] == u'n') && (rest[2] == u'C' || rest[2] == u'c') &&
                     is_separator(rest[3]);
    if (!unc) {
      i = component_end(path, i);
      return separator_at(i) ? i + 1 : i;
    }
    i += 4;
  }
  i = component_end(path, i);                           // server
  if (separator_at(i)) i = component_end(path, i + 1);  // share
  return separator_at(i) ? i + 1 : i;
}

// Which module's target the driver's messages are logged under: the one whose open registered
// the logger. The targets are string constants.
std::atomic<const char*>& wintun_log_target() {
  static std::atomic<const char*> target{kTarget};
  return target;
}

}  // namespace

std::optional<std::u16string> windows_parent_directory(std::u16string_view path) {
  const std::size_t root = root_length(path);
  if (root == 0) return std::nullopt;
  std::size_t end = path.size();
  while (end > root && is_separator(path[end - 1]))
    --end;
  if (end == root) return std::nullopt;
  std::size_t parent_end = end;
  while (parent_end > root && !is_separator(path[parent_end - 1]))
    --parent_end;
  while (parent_end > root && is_separator(path[parent_end - 1]))
    --parent_end;
  return std::u16string(path.substr(0, parent_end));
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
  if (!is_separator(path.back())) path += u'\\';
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
    log_wintun_message(log_level, wintun_log_target().load(), utf16_to_utf8_lossy(utf16));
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

#ifdef _WIN32
void delete_adapter_by_name(std::string_view name) {
  delete_adapter_by_name(system_wintun_platform(), name);
}
#endif

}  // namespace kolva
