// The kill switch: a dynamic session of the Windows Filtering Platform (WFP) engine whose filters
// block every outbound connection outside the tunnel, and the removal of everything it adds.
//
// Every step, text and record lives here, portable; the engine is reached only through
// `WfpPlatform`, whose real implementation (fwpuclnt and iphlpapi) is in wfp_ctrl_windows.cpp.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/breakable_lock.hpp"

namespace kolva {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  constexpr bool operator==(const Guid&) const = default;
};

inline constexpr Guid KILLSWITCH_PROVIDER_KEY{
    0xa1b2c3d4, 0xe5f6, 0x7890, {0xab, 0xcd, 0xef, 0x12, 0x34, 0x56, 0x78, 0x90}};
inline constexpr Guid KILLSWITCH_SUBLAYER_KEY{
    0x9087654b, 0x3210, 0xfedc, {0xba, 0x98, 0x76, 0x54, 0x32, 0x10, 0xfe, 0xdc}};

// The platform's keys of the layers and condition fields that the kill switch uses.
namespace wfp_layer {
inline constexpr Guid ale_auth_connect_v4{
    0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
inline constexpr Guid ale_auth_connect_v6{
    0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
inline constexpr Guid ale_auth_recv_accept_v4{
    0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
}  // namespace wfp_layer

namespace wfp_condition {
inline constexpr Guid ip_local_address{
    0xd9ee00de, 0xc1ef, 0x4617, {0xbf, 0xe3, 0xff, 0xd8, 0xf5, 0xa0, 0x89, 0x57}};
inline constexpr Guid ip_remote_address{
    0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
inline constexpr Guid ip_local_port{
    0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
inline constexpr Guid ip_remote_port{
    0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
inline constexpr Guid ip_protocol{
    0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
inline constexpr Guid ip_local_interface{
    0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
}  // namespace wfp_condition

// Statuses of the engine that the kill switch tells apart (FWP_E_*).
namespace wfp_status {
inline constexpr std::uint32_t filter_not_found = 0x80320003;
inline constexpr std::uint32_t provider_not_found = 0x80320005;
inline constexpr std::uint32_t sublayer_not_found = 0x80320007;
inline constexpr std::uint32_t not_found = 0x80320008;
inline constexpr std::uint32_t already_exists = 0x80320009;
}  // namespace wfp_status

// FWP_ACTION_BLOCK and FWP_ACTION_PERMIT.
enum class WfpAction : std::uint32_t { block = 0x1001, permit = 0x1002 };

struct V4AddrMask {
  std::uint32_t addr = 0;
  std::uint32_t mask = 0;
  bool operator==(const V4AddrMask&) const = default;
};

// A condition value; its alternative is its data type: FWP_UINT8, FWP_UINT16, FWP_UINT32,
// FWP_UINT64 or FWP_V4_ADDR_MASK. Numbers are in host byte order.
using WfpValue = std::variant<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, V4AddrMask>;

// Every condition of the kill switch matches with FWP_MATCH_EQUAL.
struct WfpCondition {
  Guid field;
  WfpValue value;
  bool operator==(const WfpCondition&) const = default;
};

struct WfpProvider {
  Guid key;
  std::string_view name;
  std::string_view description;
};

struct WfpSublayer {
  Guid key;
  std::string_view name;
  std::string_view description;
  Guid provider_key;
  std::uint16_t weight = 0;
};

// A filter as it is added: no key (the engine assigns one), no description, flags 0, the weight
// as FWP_UINT64, no callout and no context.
struct WfpFilter {
  std::string name;
  Guid provider_key;
  Guid layer;
  Guid sublayer_key;
  std::uint64_t weight = 0;
  std::vector<WfpCondition> conditions;
  WfpAction action = WfpAction::block;
  bool operator==(const WfpFilter&) const = default;
};

inline constexpr WfpProvider KILLSWITCH_PROVIDER{KILLSWITCH_PROVIDER_KEY, "Kolva VPN",
                                                 "Kolva VPN kill-switch provider"};
inline constexpr WfpSublayer KILLSWITCH_SUBLAYER{KILLSWITCH_SUBLAYER_KEY, "Kolva KillSwitch",
                                                 "Kolva VPN kill-switch sublayer", KILLSWITCH_PROVIDER_KEY,
                                                 0xFFFE};

// An engine or enumeration handle as the platform gives it. 0 and all ones are no handle.
using WfpHandle = std::uintptr_t;

constexpr bool is_engine_handle(WfpHandle handle) {
  return handle != 0 && handle != ~WfpHandle{0};
}

// One batch of an enumeration: the array as the engine gave it (handed back to `free_memory`)
// and the identifier of each entry in order; an empty entry has none.
struct WfpFilterBatch {
  void* memory = nullptr;
  std::vector<std::optional<std::uint64_t>> filter_ids;
};

// The platform calls of the kill switch: fwpuclnt, the alias lookup of iphlpapi, and the pause
// between lookups. Each returns the platform's status, 0 for success.
class WfpPlatform {
 public:
  virtual ~WfpPlatform() = default;

  virtual std::uint32_t convert_interface_alias_to_luid(std::string_view alias, std::uint64_t& luid) = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;

  virtual std::uint32_t engine_open(bool dynamic_session, WfpHandle& engine) = 0;
  virtual std::uint32_t engine_close(WfpHandle engine) = 0;
  virtual std::uint32_t transaction_begin(WfpHandle engine) = 0;
  virtual std::uint32_t transaction_commit(WfpHandle engine) = 0;
  virtual std::uint32_t transaction_abort(WfpHandle engine) = 0;
  virtual std::uint32_t provider_add(WfpHandle engine, const WfpProvider& provider) = 0;
  virtual std::uint32_t sublayer_add(WfpHandle engine, const WfpSublayer& sublayer) = 0;
  virtual std::uint32_t filter_add(WfpHandle engine, const WfpFilter& filter) = 0;

  // The enumeration template names only the provider: no layer, overlapping, every action.
  virtual std::uint32_t filter_create_enum_handle(WfpHandle engine, const Guid& provider_key,
                                                  WfpHandle& enum_handle) = 0;
  virtual std::uint32_t filter_enum(WfpHandle engine, WfpHandle enum_handle, std::uint32_t requested,
                                    WfpFilterBatch& batch) = 0;
  virtual void free_memory(void* memory) = 0;
  virtual std::uint32_t filter_destroy_enum_handle(WfpHandle engine, WfpHandle enum_handle) = 0;
  virtual std::uint32_t filter_delete_by_id(WfpHandle engine, std::uint64_t filter_id) = 0;
  virtual std::uint32_t sublayer_delete_by_key(WfpHandle engine, const Guid& key) = 0;
  virtual std::uint32_t provider_delete_by_key(WfpHandle engine, const Guid& key) = 0;
};

#ifdef _WIN32
// fwpuclnt and iphlpapi.
WfpPlatform& system_wfp_platform();
#endif

// The slot of the kill switch's engine handle, behind a lock. A slot whose holder failed (an
// exception left the locked section) stays broken for the life of the process: later holders are
// refused.
using KillswitchEngineSlot = BreakableLock<std::optional<WfpHandle>>;

// `KILLSWITCH_ENGINE`: the process-wide slot, created on first use.
KillswitchEngineSlot& KILLSWITCH_ENGINE();

// Steps with the platform and the slot passed in.
std::expected<WfpHandle, std::string> open_wfp_engine(WfpPlatform& platform, bool dynamic_session);
std::expected<void, std::string> add_filter(WfpPlatform& platform, WfpHandle engine, const WfpFilter& filter);
void store_killswitch_engine(WfpPlatform& platform, KillswitchEngineSlot& slot, WfpHandle engine);
std::expected<void, std::string> killswitch_enable(WfpPlatform& platform, KillswitchEngineSlot& slot,
                                                   const std::vector<std::string>& server_ips,
                                                   std::string_view adapter_name, std::uint16_t server_port);
void remove_owned_wfp_objects(WfpPlatform& platform, WfpHandle engine);
std::expected<void, std::string> killswitch_disable(WfpPlatform& platform, KillswitchEngineSlot& slot);
void cleanup_orphaned_wfp(WfpPlatform& platform);

}  // namespace kolva
