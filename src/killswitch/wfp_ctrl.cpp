#include "killswitch/wfp_ctrl.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/debug_form.hpp"
#include "base/ip_address.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/unique_handle.hpp"

namespace kolva {
namespace {

constexpr std::string_view kTarget = WFP_CTRL_WINDOWS_LOG_TARGET;

// Every text that the kill switch logs or returns, apart from those of its rows (killswitch_rows).
namespace text {
constexpr char enable_start[] = "[wfp_ctrl] killswitch_enable: adapter='{}', server_ips={}, port={}";
constexpr char luid_not_resolved[] =
    "[wfp_ctrl] ConvertInterfaceAliasToLuid('{}') did not resolve after waiting for adapter: {}";
constexpr char engine_open_failed[] = "[wfp_ctrl] FwpmEngineOpen0 failed: 0x{:08X}";
constexpr char transaction_begin_failed[] = "[wfp_ctrl] FwpmTransactionBegin0 failed: 0x{:08X}";
constexpr char provider_add_failed[] = "[wfp_ctrl] FwpmProviderAdd0 failed: 0x{:08X}";
constexpr char provider_exists[] = "[wfp_ctrl] provider already exists — idempotent";
constexpr char sublayer_add_failed[] = "[wfp_ctrl] FwpmSubLayerAdd0 failed: 0x{:08X}";
constexpr char sublayer_exists[] = "[wfp_ctrl] sublayer already exists — idempotent";
constexpr char filter_add_failed[] = "[wfp_ctrl] FwpmFilterAdd0 failed: 0x{:08X}";
// A block filter's failure: the row's text (see killswitch_rows) followed by the add's status.
constexpr char block_status[] = "0x{:08X}";
constexpr char commit_failed[] = "[wfp_ctrl] FwpmTransactionCommit0 failed: 0x{:08X}";
constexpr char abort_failed[] = "[wfp_ctrl] FwpmTransactionAbort0 failed: 0x{:08X}";
constexpr char enabled[] = "[wfp_ctrl] kill-switch enabled successfully";

constexpr char enum_create_failed[] =
    "[wfp_ctrl] FwpmFilterCreateEnumHandle0: 0x{:08X} — falling through to sublayer/provider delete";
constexpr char enum_failed[] = "[wfp_ctrl] FwpmFilterEnum0: 0x{:08X}";
constexpr char filter_deleted[] = "[wfp_ctrl] deleted Kolva filter id={}";
constexpr char filter_delete_failed[] = "[wfp_ctrl] delete filter id={}: 0x{:08X} (idempotent)";
constexpr char enum_destroy_failed[] = "[wfp_ctrl] FwpmFilterDestroyEnumHandle0: 0x{:08X}";
constexpr char sublayer_removed[] = "[wfp_ctrl] sublayer removed";
constexpr char sublayer_already_clean[] = "[wfp_ctrl] sublayer not found (already clean)";
constexpr char sublayer_remove_failed[] = "[wfp_ctrl] remove sublayer: 0x{:08X}";
constexpr char provider_removed[] = "[wfp_ctrl] provider removed";
constexpr char provider_already_clean[] = "[wfp_ctrl] provider not found (already clean)";
constexpr char provider_remove_failed[] = "[wfp_ctrl] remove provider: 0x{:08X}";
constexpr char disable_start[] = "[wfp_ctrl] killswitch_disable: removing Kolva WFP rules";
constexpr char disable_open_failed[] = "[wfp_ctrl] killswitch_disable: cannot open engine: {}";
constexpr char disabled[] = "[wfp_ctrl] kill-switch disabled";
constexpr char cleanup_start[] = "[wfp_ctrl] checking for orphaned Kolva WFP filters";
constexpr char cleanup_open_failed[] = "[wfp_ctrl] cleanup_orphaned_wfp: cannot open WFP engine: {}";
constexpr char cleanup_done[] = "[wfp_ctrl] orphan cleanup complete";
}  // namespace text

constexpr int kLuidLookupTries = 30;
constexpr std::chrono::milliseconds kLuidLookupPause{200};
constexpr std::uint32_t kEnumBatchSize = 256;

void close_engine(WfpPlatform& platform, WfpHandle engine) {
  if (is_engine_handle(engine)) platform.engine_close(engine);
}

// An open engine, closed unless it was handed on.
struct EngineTraits {
  using Handle = WfpHandle;
  static constexpr WfpHandle none = 0;
  static bool is_open(WfpHandle engine) { return is_engine_handle(engine); }
  void close(WfpHandle engine) const { platform->engine_close(engine); }
  WfpPlatform* platform = nullptr;
};
using EngineOwner = UniqueHandle<EngineTraits>;

// A read-write transaction: aborted unless committed, before its engine is closed.
class Transaction {
 public:
  Transaction(WfpPlatform& platform, WfpHandle engine) : platform_(platform), engine_(engine) {}
  ~Transaction() {
    if (committed_) return;
    std::uint32_t status = platform_.transaction_abort(engine_);
    if (status != 0) log_warn(kTarget, text::abort_failed, status);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  std::uint32_t commit() {
    std::uint32_t status = platform_.transaction_commit(engine_);
    committed_ = status == 0;
    return status;
  }

 private:
  WfpPlatform& platform_;
  WfpHandle engine_;
  bool committed_ = false;
};

std::unexpected<std::string> failure(std::string message) {
  return std::unexpected(std::move(message));
}

std::expected<std::uint64_t, std::string> wait_for_adapter_luid(WfpPlatform& platform,
                                                                std::string_view adapter_name) {
  std::optional<std::uint32_t> last_status;
  for (int attempt = 0; attempt < kLuidLookupTries; ++attempt) {
    std::uint64_t luid = 0;
    std::uint32_t status = platform.convert_interface_alias_to_luid(adapter_name, luid);
    if (status == 0) return luid;
    last_status = status;
    platform.sleep_for(kLuidLookupPause);
  }
  const std::string status_text = debug_optional(
      last_status.transform([](std::uint32_t s) { return fmt::format("WIN32_ERROR({})", s); }));
  return failure(fmt::format(text::luid_not_resolved, adapter_name, status_text));
}

// A line that a row logs once it is done.
struct RowLine {
  LogLevel level;
  std::string text;
};

// One row of the kill switch with everything its add needs: the filter with its values, the text
// that the enable returns when the row fails, and the line it logs once it is done. A server entry
// that gets no filter is a row too: an IPv6 address only logs that it is skipped, and a text that
// is no address fails the enable at its place, after the rows before it.
struct KillswitchRow {
  std::optional<WfpFilter> filter;
  // With a filter, the cause of a failed add follows this text: the status for the two block
  // filters, the message of `add_filter` for every permit. Without one, the whole message.
  std::string failure;
  std::optional<RowLine> logged;
};

WfpFilter make_filter(std::string name, const Guid& layer, WfpAction action, std::uint64_t weight,
                      std::vector<WfpCondition> conditions) {
  return {std::move(name), KILLSWITCH_PROVIDER_KEY, layer, KILLSWITCH_SUBLAYER_KEY,
          weight,          std::move(conditions),   action};
}

constexpr std::uint8_t kUdp = 17;

// The row of one entry of `server_ips`: a permit to an IPv4 address on the servers' port.
KillswitchRow server_row(const std::string& server, std::uint16_t port) {
  static constexpr char invalid[] = "[wfp_ctrl] invalid server_ip: {}";
  static constexpr char skipped[] = "[wfp_ctrl] skipping IPv6 server allow for {} (D-13 blocks all IPv6)";
  static constexpr char name[] = "Kolva allow server {} port {}";
  static constexpr char failed[] = "[wfp_ctrl] add server allow {}: ";

  std::optional<IpAddress> address = parse_ip_address(server);
  if (!address) return {.failure = fmt::format(invalid, server)};
  const auto* v4 = std::get_if<Ipv4Address>(&*address);
  if (v4 == nullptr) return {.logged = RowLine{LogLevel::debug, fmt::format(skipped, server)}};
  // The engine takes the address as a number whose most significant byte is the first octet.
  const std::uint32_t bits = (std::uint32_t{(*v4)[0]} << 24) | (std::uint32_t{(*v4)[1]} << 16) |
                             (std::uint32_t{(*v4)[2]} << 8) | std::uint32_t{(*v4)[3]};
  return {
      make_filter(fmt::format(name, server, port), wfp_layer::ale_auth_connect_v4, WfpAction::permit, 1000,
                  {{wfp_condition::ip_remote_address, bits}, {wfp_condition::ip_remote_port, port}}),
      fmt::format(failed, server)};
}

// The kill switch's rows, in the order in which the enable adds them; the server entries in list
// order, neither de-duplicated nor normalised.
std::vector<KillswitchRow> killswitch_rows(std::uint64_t adapter_luid,
                                           const std::vector<std::string>& servers, std::uint16_t port) {
  using namespace wfp_layer;
  using namespace wfp_condition;
  constexpr auto block = WfpAction::block;
  constexpr auto permit = WfpAction::permit;
  constexpr auto info = LogLevel::info;
  // clang-format off
  std::vector<KillswitchRow> rows{
   // filter: name                                   layer                    action  weight  conditions
   //   failure, then the line logged after it
      {make_filter("Kolva block-all IPv4 outbound",  ale_auth_connect_v4,     block,  100,    {}),
        "[wfp_ctrl] add block-all IPv4 failed: "},
      {make_filter("Kolva block-all IPv6 outbound",  ale_auth_connect_v6,     block,  100,    {}),
        "[wfp_ctrl] add block-all IPv6 failed: ", RowLine{info, "[wfp_ctrl] block-all IPv4+IPv6 filters added"}},
      {make_filter("Kolva allow loopback",           ale_auth_connect_v4,     permit, 1000,   {{ip_local_address, V4AddrMask{0x7F000000, 0xFF000000}}}),
        "[wfp_ctrl] add loopback allow: "},
      {make_filter("Kolva allow VPN interface IPv4", ale_auth_connect_v4,     permit, 1000,   {{ip_local_interface, adapter_luid}}),
        "[wfp_ctrl] add LUID allow IPv4: "},
      {make_filter("Kolva allow VPN interface IPv6", ale_auth_connect_v6,     permit, 1000,   {{ip_local_interface, adapter_luid}}),
        "[wfp_ctrl] add LUID allow IPv6: "},
  };
  for (const std::string& server : servers)
    rows.push_back(server_row(server, port));
  rows.insert(rows.end(), {
      {make_filter("Kolva allow DNS UDP/53",         ale_auth_connect_v4,     permit, 1000,   {{ip_protocol, kUdp}, {ip_remote_port, std::uint16_t{53}}}),
        "[wfp_ctrl] add DNS allow: ", RowLine{info, "[wfp_ctrl] DNS UDP/53 allow rule added"}},
      {make_filter("Kolva allow DHCP outbound",      ale_auth_connect_v4,     permit, 1000,   {{ip_protocol, kUdp}, {ip_remote_port, std::uint16_t{67}}}),
        "[wfp_ctrl] add DHCP outbound allow: "},
      {make_filter("Kolva allow DHCP inbound",       ale_auth_recv_accept_v4, permit, 1000,   {{ip_protocol, kUdp}, {ip_local_port, std::uint16_t{68}}}),
        "[wfp_ctrl] add DHCP inbound allow: "},
      {make_filter("Kolva allow link-local",         ale_auth_connect_v4,     permit, 1000,   {{ip_remote_address, V4AddrMask{0xA9FE0000, 0xFFFF0000}}}),
        "[wfp_ctrl] add link-local allow: ", RowLine{info, "[wfp_ctrl] DHCP/link-local allow rules added"}},
  });
  // clang-format on
  return rows;
}

// Adds the row's filter: the two block filters directly, every permit through `add_filter`.
std::expected<void, std::string> add_row_filter(WfpPlatform& platform, WfpHandle engine,
                                                const KillswitchRow& row) {
  if (row.filter->action == WfpAction::block) {
    if (std::uint32_t status = platform.filter_add(engine, *row.filter); status != 0)
      return failure(row.failure + fmt::format(text::block_status, status));
    return {};
  }
  if (auto added = add_filter(platform, engine, *row.filter); !added)
    return failure(row.failure + added.error());
  return {};
}

// Steps 5 to 11 of the enable: everything that the one transaction adds.
std::expected<void, std::string> add_killswitch_objects(WfpPlatform& platform, WfpHandle engine,
                                                        const std::vector<std::string>& server_ips,
                                                        std::uint64_t adapter_luid,
                                                        std::uint16_t server_port) {
  std::uint32_t status = platform.provider_add(engine, KILLSWITCH_PROVIDER);
  if (status == wfp_status::already_exists)
    log_debug(kTarget, text::provider_exists);
  else if (status != 0)
    return failure(fmt::format(text::provider_add_failed, status));

  status = platform.sublayer_add(engine, KILLSWITCH_SUBLAYER);
  if (status == wfp_status::already_exists)
    log_debug(kTarget, text::sublayer_exists);
  else if (status != 0)
    return failure(fmt::format(text::sublayer_add_failed, status));

  for (const KillswitchRow& row : killswitch_rows(adapter_luid, server_ips, server_port)) {
    if (row.filter) {
      if (auto added = add_row_filter(platform, engine, row); !added) return added;
    } else if (!row.failure.empty()) {
      return failure(row.failure);
    }
    if (row.logged) log_at(row.logged->level, kTarget, "{}", row.logged->text);
  }
  return {};
}

}  // namespace

KillswitchEngineSlot& KILLSWITCH_ENGINE() {
  static KillswitchEngineSlot slot;
  return slot;
}

std::expected<WfpHandle, std::string> open_wfp_engine(WfpPlatform& platform, bool dynamic_session) {
  WfpHandle engine = 0;
  if (std::uint32_t status = platform.engine_open(dynamic_session, engine); status != 0)
    return failure(fmt::format(text::engine_open_failed, status));
  return engine;
}

std::expected<void, std::string> add_filter(WfpPlatform& platform, WfpHandle engine,
                                            const WfpFilter& filter) {
  if (std::uint32_t status = platform.filter_add(engine, filter); status != 0)
    return failure(fmt::format(text::filter_add_failed, status));
  return {};
}

void store_killswitch_engine(WfpPlatform& platform, KillswitchEngineSlot& slot, WfpHandle engine) {
  bool stored = slot.with_lock([&](std::optional<WfpHandle>& held) {
    // Closing the earlier session under the lock removes its filters only now that the new
    // session's filters are committed, so the machine is never left without a kill switch.
    if (held) close_engine(platform, *held);
    held = engine;
  });
  if (!stored) close_engine(platform, engine);
}

std::expected<void, std::string> killswitch_enable(WfpPlatform& platform, KillswitchEngineSlot& slot,
                                                   const std::vector<std::string>& server_ips,
                                                   std::string_view adapter_name, std::uint16_t server_port) {
  log_info(kTarget, text::enable_start, adapter_name, debug_list(server_ips), server_port);

  auto luid = wait_for_adapter_luid(platform, adapter_name);
  if (!luid) return failure(std::move(luid.error()));

  auto opened = open_wfp_engine(platform, true);
  if (!opened) return failure(std::move(opened.error()));
  EngineOwner engine(*opened, {&platform});

  if (std::uint32_t status = platform.transaction_begin(engine.get()); status != 0)
    return failure(fmt::format(text::transaction_begin_failed, status));
  {
    Transaction transaction(platform, engine.get());
    if (auto added = add_killswitch_objects(platform, engine.get(), server_ips, *luid, server_port); !added)
      return added;
    if (std::uint32_t status = transaction.commit(); status != 0)
      return failure(fmt::format(text::commit_failed, status));
  }

  store_killswitch_engine(platform, slot, engine.release());
  log_info(kTarget, text::enabled);
  return {};
}

void remove_owned_wfp_objects(WfpPlatform& platform, WfpHandle engine) {
  WfpHandle enum_handle = 0;
  std::uint32_t status = platform.filter_create_enum_handle(engine, KILLSWITCH_PROVIDER_KEY, enum_handle);
  if (status != 0) {
    log_warn(kTarget, text::enum_create_failed, status);
  } else {
    for (;;) {
      WfpFilterBatch batch;
      status = platform.filter_enum(engine, enum_handle, kEnumBatchSize, batch);
      if (status != 0) {
        log_warn(kTarget, text::enum_failed, status);
        break;
      }
      // An array is handed back even when it holds no entry, so that none is leaked.
      if (batch.memory == nullptr) break;
      for (const std::optional<std::uint64_t>& id : batch.filter_ids) {
        if (!id) continue;
        std::uint32_t deleted = platform.filter_delete_by_id(engine, *id);
        if (deleted == 0)
          log_debug(kTarget, text::filter_deleted, *id);
        else
          log_debug(kTarget, text::filter_delete_failed, *id, deleted);
      }
      platform.free_memory(batch.memory);
      if (batch.filter_ids.size() < kEnumBatchSize) break;
    }
    if (status = platform.filter_destroy_enum_handle(engine, enum_handle); status != 0)
      log_warn(kTarget, text::enum_destroy_failed, status);
  }

  // Only FWP_E_NOT_FOUND means already removed; FWP_E_SUBLAYER_NOT_FOUND keeps its long-standing warning.
  status = platform.sublayer_delete_by_key(engine, KILLSWITCH_SUBLAYER_KEY);
  if (status == 0)
    log_info(kTarget, text::sublayer_removed);
  else if (status == wfp_status::not_found)
    log_debug(kTarget, text::sublayer_already_clean);
  else
    log_warn(kTarget, text::sublayer_remove_failed, status);

  status = platform.provider_delete_by_key(engine, KILLSWITCH_PROVIDER_KEY);
  if (status == 0)
    log_info(kTarget, text::provider_removed);
  else if (status == wfp_status::provider_not_found)
    log_debug(kTarget, text::provider_already_clean);
  else
    log_warn(kTarget, text::provider_remove_failed, status);
}

std::expected<void, std::string> killswitch_disable(WfpPlatform& platform, KillswitchEngineSlot& slot) {
  log_info(kTarget, text::disable_start);

  std::optional<WfpHandle> held;
  slot.with_lock(
      [&](std::optional<WfpHandle>& slot_handle) { held = std::exchange(slot_handle, std::nullopt); });
  if (held) close_engine(platform, *held);

  if (auto opened = open_wfp_engine(platform, false); !opened) {
    log_warn(kTarget, text::disable_open_failed, opened.error());
  } else {
    EngineOwner engine(*opened, {&platform});
    remove_owned_wfp_objects(platform, engine.get());
  }
  log_info(kTarget, text::disabled);
  return {};
}

void cleanup_orphaned_wfp(WfpPlatform& platform) {
  log_info(kTarget, text::cleanup_start);
  auto opened = open_wfp_engine(platform, false);
  if (!opened) {
    log_warn(kTarget, text::cleanup_open_failed, opened.error());
    return;
  }
  EngineOwner engine(*opened, {&platform});
  remove_owned_wfp_objects(platform, engine.get());
  log_info(kTarget, text::cleanup_done);
}

}  // namespace kolva
