/*
 * Finds the network adapters left by an earlier run and deletes them through Wintun. The
 * platform's adapter list is read with a size query and then a data query. The friendly names are
 * converted to UTF-8 and filtered by prefix, and only when some remain is wintun.dll loaded from
 * beside the executable to open and delete each one. Every failure ends in a log line, never in an
 * error to the caller.
 */
#include "service/orphan_cleanup.hpp"

#include "base/debug_form.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/utf8_text.hpp"
#include "tunnel/wintun_adapters.hpp"

namespace kolva {
namespace {

constexpr const char* kTarget = ORPHAN_CLEANUP_WINDOWS_LOG_TARGET;

// Every text that the start-up removal of adapters logs.
namespace text {
constexpr char size_query_failed[] = "GetAdaptersAddresses (size query) failed: {}";
constexpr char data_query_failed[] = "GetAdaptersAddresses (data) failed: {}";
constexpr char enumerate_failed[] = "[orphan_cleanup] failed to enumerate network adapters: {}";
constexpr char none_found[] = "[orphan_cleanup] no orphaned Kolva wintun adapters found";
constexpr char current_exe_failed[] = "current_exe failed: {}";
constexpr char no_parent[] = "exe has no parent directory";
constexpr char load_failed[] = "load_from_path({}): {}";
constexpr WintunLoadTexts load_texts{current_exe_failed, no_parent, load_failed};
constexpr char cannot_load[] = "[orphan_cleanup] could not load wintun.dll, skipping adapter cleanup: {}";
constexpr char attempting[] = "[orphan_cleanup] attempting to delete orphaned adapter: {}";
constexpr char not_found[] = "[orphan_cleanup] adapter {} not found or already removed: {}";
constexpr char deleted[] = "[orphan_cleanup] deleted orphaned adapter: {}";
}  // namespace text

// Adapters whose friendly name starts with these bytes, in this case, are the service's own.
constexpr std::string_view kOrphanPrefix = "kolva";

constexpr std::uint32_t kAfUnspec = 0;
// GAA_FLAG_SKIP_UNICAST, _ANYCAST, _MULTICAST and _DNS_SERVER: only the names are wanted.
constexpr std::uint32_t kSkipAllButNames = 0x0F;
constexpr std::uint32_t kNoError = 0;
constexpr std::uint32_t kErrorBufferOverflow = 111;

// The friendly names that carry the prefix, in the order the platform lists the adapters.
std::expected<std::vector<std::string>, std::string> orphaned_adapter_names(WintunPlatform& platform) {
  std::uint32_t size = 0;
  const std::uint32_t sized = platform.get_adapters_addresses(kAfUnspec, kSkipAllButNames, nullptr, size);
  if (sized == kNoError) return std::vector<std::string>{};
  if (sized != kErrorBufferOverflow) return std::unexpected(fmt::format(text::size_query_failed, sized));
  std::vector<std::byte> buffer(size);
  const std::uint32_t filled =
      platform.get_adapters_addresses(kAfUnspec, kSkipAllButNames, buffer.data(), size);
  if (filled != kNoError) return std::unexpected(fmt::format(text::data_query_failed, filled));
  std::vector<std::string> names;
  for (const std::u16string& friendly_name : platform.friendly_names(buffer.data())) {
    std::string name = utf16_to_utf8_lossy(friendly_name);
    // starts_with compares bytes, so names such as "Kolva..." or "KOLVA..." are not matched.
    if (name.starts_with(kOrphanPrefix)) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

void cleanup_orphaned_adapters(WintunPlatform& platform) {
  auto names = orphaned_adapter_names(platform);
  if (!names) {
    log_warn(kTarget, text::enumerate_failed, names.error());
    return;
  }
  if (names->empty()) {
    log_debug(kTarget, text::none_found);
    return;
  }
  // The library is loaded only after names were found, so a machine with no leftovers never
  // touches it.
  auto layer = load_wintun_beside_exe(platform);
  if (!layer) {
    log_warn(kTarget, text::cannot_load, wintun_load_error_text(layer.error(), text::load_texts));
    return;
  }
  for (const std::string& name : *names) {
    // xray names its adapter after its configuration, which a client may have written.
    const std::string shown = escape_control_characters(name);
    log_info(kTarget, text::attempting, shown);
    // An adapter that fails to open is logged at debug level and skipped, and the loop goes on
    // with the next name.
    auto adapter = layer->open(name, kTarget);
    if (!adapter) {
      log_debug(kTarget, text::not_found, shown, adapter.error());
      continue;
    }
    // The opened adapter is moved into delete_adapter, so it is not used after this line.
    layer->delete_adapter(std::move(*adapter));
    log_info(kTarget, text::deleted, shown);
  }
}

}  // namespace kolva
