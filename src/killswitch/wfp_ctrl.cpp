#include "killswitch/wfp_ctrl.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/ip_address.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/unique_handle.hpp"
#include "protocol/debug_form.hpp"

namespace kolva {
namespace {

constexpr std::string_view kTarget = WFP_CTRL_WINDOWS_LOG_TARGET;

// Every text that the kill switch logs or returns.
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
constexpr char block_v4_failed[] = "[wfp_ctrl] add block-all IPv4 failed: 0x{:08X}";
constexpr char block_v6_failed[] = "[wfp_ctrl] add block-all IPv6 failed: 0x{:08X}";
constexpr char block_added[] = "[wfp_ctrl] block-all IPv4+IPv6 filters added";
constexpr char filter_add_failed[] = "[wfp_ctrl] FwpmFilterAdd0 failed: 0x{:08X}";
constexpr char loopback_failed[] = "[wfp_ctrl] add loopback allow: {}";
constexpr char luid_v4_failed[] = "[wfp_ctrl] add LUID allow IPv4: {}";
constexpr char luid_v6_failed[] = "[wfp_ctrl] add LUID allow IPv6: {}";
constexpr char invalid_server[] = "[wfp_ctrl] invalid server_ip: {}";
constexpr char skip_v6_server[] = "[wfp_ctrl] skipping IPv6 server allow for {} (D-13 blocks all IPv6)";
constexpr char server_failed[] = "[wfp_ctrl] add server allow {}: {}";
constexpr char dns_failed[] = "[wfp_ctrl] add DNS allow: {}";
constexpr char dns_added[] = "[wfp_ctrl] DNS UDP/53 allow rule added";
constexpr char dhcp_out_failed[] = "[wfp_ctrl] add DHCP outbound allow: {}";
constexpr char dhcp_in_failed[] = "[wfp_ctrl] add DHCP inbound allow: {}";
constexpr char link_local_failed[] = "[wfp_ctrl] add link-local allow: {}";
constexpr char dhcp_added[] = "[wfp_ctrl] DHCP/link-local allow rules added";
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

// Values of a filter row that are known only when the kill switch is switched on.
struct AdapterLuid {};
struct ServerAddress {};
struct ServerPort {};

using RowValue =
    std::variant<std::uint8_t, std::uint16_t, V4AddrMask, AdapterLuid, ServerAddress, ServerPort>;

struct RowCondition {
  Guid field;
  RowValue value;
};

struct FilterRow {
  std::string_view name;
  Guid layer;
  WfpAction action;
  std::uint64_t weight;
  std::vector<RowCondition> conditions;
};

enum Row : std::size_t {
  block_all_v4,
  block_all_v6,
  loopback,
  luid_v4,
  luid_v6,
  server,
  dns,
  dhcp_outbound,
  dhcp_inbound,
  link_local,
};

constexpr std::uint8_t kUdp = 17;

// The kill switch's filters, in the order in which they are added. The server row is added once
// for each IPv4 server; its name takes the server text and the port.
const FilterRow& filter_row(Row row) {
  using namespace wfp_layer;
  using namespace wfp_condition;
  constexpr auto block = WfpAction::block;
  constexpr auto permit = WfpAction::permit;
  // clang-format off
  static const std::vector<FilterRow> table{
   // name                              layer                    action  weight  conditions
      {"Kolva block-all IPv4 outbound",  ale_auth_connect_v4,     block,  100,    {}},
      {"Kolva block-all IPv6 outbound",  ale_auth_connect_v6,     block,  100,    {}},
      {"Kolva allow loopback",           ale_auth_connect_v4,     permit, 1000,   {{ip_local_address, V4AddrMask{0x7F000000, 0xFF000000}}}},
      {"Kolva allow VPN interface IPv4", ale_auth_connect_v4,     permit, 1000,   {{ip_local_interface, AdapterLuid{}}}},
      {"Kolva allow VPN interface IPv6", ale_auth_connect_v6,     permit, 1000,   {{ip_local_interface, AdapterLuid{}}}},
      {"Kolva allow server {} port {}",  ale_auth_connect_v4,     permit, 1000,   {{ip_remote_address, ServerAddress{}},
                                                                                   {ip_remote_port, ServerPort{}}}},
      {"Kolva allow DNS UDP/53",         ale_auth_connect_v4,     permit, 1000,   {{ip_protocol, kUdp},
                                                                                   {ip_remote_port, std::uint16_t{53}}}},
      {"Kolva allow DHCP outbound",      ale_auth_connect_v4,     permit, 1000,   {{ip_protocol, kUdp},
                                                                                   {ip_remote_port, std::uint16_t{67}}}},
      {"Kolva allow DHCP inbound",       ale_auth_recv_accept_v4, permit, 1000,   {{ip_protocol, kUdp},
                                                                                   {ip_local_port, std::uint16_t{68}}}},
      {"Kolva allow link-local",         ale_auth_connect_v4,     permit, 1000,   {{ip_remote_address, V4AddrMask{0xA9FE0000, 0xFFFF0000}}}},
  };
  // clang-format on
  return table[row];
}

struct FilterValues {
  std::uint64_t adapter_luid = 0;
  std::uint32_t server_address = 0;
  std::uint16_t server_port = 0;
};

WfpFilter make_filter(const FilterRow& row, std::string name, const FilterValues& values) {
  WfpFilter filter{
      std::move(name), KILLSWITCH_PROVIDER_KEY, row.layer, KILLSWITCH_SUBLAYER_KEY, row.weight, {},
      row.action};
  for (const RowCondition& c : row.conditions) {
    WfpValue value = std::visit(
        [&](const auto& v) -> WfpValue {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, AdapterLuid>) {
            return values.adapter_luid;
          } else if constexpr (std::is_same_v<T, ServerAddress>) {
            return values.server_address;
          } else if constexpr (std::is_same_v<T, ServerPort>) {
            return values.server_port;
          } else {
            return v;
          }
        },
        c.value);
    filter.conditions.push_back({c.field, value});
  }
  return filter;
}

WfpFilter make_filter(Row row, const FilterValues& values = {}) {
  return make_filter(filter_row(row), std::string(filter_row(row).name), values);
}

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

// Adds a permit row through `add_filter`; a failure carries its message inside the row's own.
std::expected<void, std::string> add_row(WfpPlatform& platform, WfpHandle engine, Row row,
                                         const FilterValues& values,
                                         fmt::format_string<std::string&> failure_text) {
  if (auto added = add_filter(platform, engine, make_filter(row, values)); !added)
    return failure(fmt::format(failure_text, added.error()));
  return {};
}

std::expected<void, std::string> add_server_filter(WfpPlatform& platform, WfpHandle engine,
                                                   const std::string& server, std::uint16_t port) {
  std::optional<IpAddress> address = parse_ip_address(server);
  if (!address) return failure(fmt::format(text::invalid_server, server));
  const auto* v4 = std::get_if<Ipv4Address>(&*address);
  if (v4 == nullptr) {
    log_debug(kTarget, text::skip_v6_server, server);
    return {};
  }
  const FilterRow& row = filter_row(Row::server);
  // The engine takes the address as a number whose most significant byte is the first octet.
  const std::uint32_t bits = (std::uint32_t{(*v4)[0]} << 24) | (std::uint32_t{(*v4)[1]} << 16) |
                             (std::uint32_t{(*v4)[2]} << 8) | std::uint32_t{(*v4)[3]};
  FilterValues values{.server_address = bits, .server_port = port};
  auto added = add_filter(platform, engine,
                          make_filter(row, fmt::format(fmt::runtime(row.name), server, port), values));
  if (!added) return failure(fmt::format(text::server_failed, server, added.error()));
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

  if (status = platform.filter_add(engine, make_filter(Row::block_all_v4)); status != 0)
    return failure(fmt::format(text::block_v4_failed, status));
  if (status = platform.filter_add(engine, make_filter(Row::block_all_v6)); status != 0)
    return failure(fmt::format(text::block_v6_failed, status));
  log_info(kTarget, text::block_added);

  const FilterValues luid{.adapter_luid = adapter_luid};
  if (auto r = add_row(platform, engine, Row::loopback, {}, text::loopback_failed); !r) return r;
  if (auto r = add_row(platform, engine, Row::luid_v4, luid, text::luid_v4_failed); !r) return r;
  if (auto r = add_row(platform, engine, Row::luid_v6, luid, text::luid_v6_failed); !r) return r;

  for (const std::string& server : server_ips)
    if (auto r = add_server_filter(platform, engine, server, server_port); !r) return r;

  if (auto r = add_dns_allow_filter(platform, engine); !r) return r;
  return add_dhcp_link_local_filters(platform, engine);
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

std::expected<void, std::string> add_dns_allow_filter(WfpPlatform& platform, WfpHandle engine) {
  if (auto r = add_row(platform, engine, Row::dns, {}, text::dns_failed); !r) return r;
  log_info(kTarget, text::dns_added);
  return {};
}

std::expected<void, std::string> add_dhcp_link_local_filters(WfpPlatform& platform, WfpHandle engine) {
  if (auto r = add_row(platform, engine, Row::dhcp_outbound, {}, text::dhcp_out_failed); !r) return r;
  if (auto r = add_row(platform, engine, Row::dhcp_inbound, {}, text::dhcp_in_failed); !r) return r;
  if (auto r = add_row(platform, engine, Row::link_local, {}, text::link_local_failed); !r) return r;
  log_info(kTarget, text::dhcp_added);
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
