// The kill switch's platform calls: the filtering engine of fwpuclnt and the alias lookup of
// iphlpapi, one call each.
#include <windows.h>
#include <winsock2.h>
// winsock2 and windows first: the platform headers below rely on their types.
#include <fwpmu.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#include "base/utf8_text.hpp"
#include "killswitch/wfp_ctrl.hpp"

namespace kolva {
namespace {

// Values that the MinGW headers do not declare.
constexpr UINT32 FWPM_SESSION_FLAG_DYNAMIC = 0x00000001;
// All bits set, so an enumeration template with this mask matches filters of every action type.
constexpr UINT32 FILTER_ENUM_EVERY_ACTION = 0xFFFFFFFF;

// The engine reads its records by the documented x64 layout. The records come from the MinGW
// headers here and in the engine stand-in of the Wine tests alike, so a header that strayed from
// that layout would pass every test and fail only on Windows: hold the headers to it.
static_assert(sizeof(FWP_BYTE_BLOB) == 16 && offsetof(FWP_BYTE_BLOB, data) == 8);
// Two wide-string pointers of 8 bytes each.
static_assert(sizeof(FWPM_DISPLAY_DATA0) == 16 && offsetof(FWPM_DISPLAY_DATA0, description) == 8);
// A 4-byte type tag padded to 8, then the 8-byte union, which holds small integers inline and
// wider values as pointers.
static_assert(sizeof(FWP_VALUE0) == 16 && offsetof(FWP_VALUE0, uint64) == 8);
// Same shape as FWP_VALUE0: tag at 0, padded, union at 8.
static_assert(sizeof(FWP_CONDITION_VALUE0) == 16 && offsetof(FWP_CONDITION_VALUE0, v4AddrMask) == 8);
// Two 32-bit fields, address first.
static_assert(sizeof(FWP_V4_ADDR_AND_MASK) == 8 && offsetof(FWP_V4_ADDR_AND_MASK, mask) == 4);
// A 4-byte action type followed directly by a 16-byte GUID union, so 4 + 16 = 20 with no tail
// padding.
static_assert(sizeof(FWPM_ACTION0) == 20 && offsetof(FWPM_ACTION0, filterType) == 4);
// A 16-byte key and 16-byte display data come before the flags, which is why flags sits at 32.
static_assert(sizeof(FWPM_SESSION0) == 72 && offsetof(FWPM_SESSION0, flags) == 32 &&
              offsetof(FWPM_SESSION0, txnWaitTimeoutInMSec) == 36 &&
              offsetof(FWPM_SESSION0, processId) == 40 && offsetof(FWPM_SESSION0, sid) == 48 &&
              offsetof(FWPM_SESSION0, username) == 56 && offsetof(FWPM_SESSION0, kernelMode) == 64);
// Key (16) and display data (16) put flags at 32; the 4-byte flags are padded to 8, placing
// providerData at 40.
static_assert(sizeof(FWPM_PROVIDER0) == 64 && offsetof(FWPM_PROVIDER0, flags) == 32 &&
              offsetof(FWPM_PROVIDER0, providerData) == 40 && offsetof(FWPM_PROVIDER0, serviceName) == 56);
// The documented sublayer flags are 32 bits wide, the MinGW declaration 16; the pointer after them
// sits at 40 either way, and `sublayer_add` zeroes the two bytes in between.
static_assert(sizeof(FWPM_SUBLAYER0) == 72 && offsetof(FWPM_SUBLAYER0, flags) == 32 &&
              offsetof(FWPM_SUBLAYER0, providerKey) == 40 && offsetof(FWPM_SUBLAYER0, providerData) == 48 &&
              offsetof(FWPM_SUBLAYER0, weight) == 64);
// A 16-byte field key, a 4-byte match type padded to 8, then the 16-byte condition value at 24,
// ending at 40.
static_assert(sizeof(FWPM_FILTER_CONDITION0) == 40 && offsetof(FWPM_FILTER_CONDITION0, matchType) == 16 &&
              offsetof(FWPM_FILTER_CONDITION0, conditionValue) == 24);
// effectiveWeight is a 16-byte FWP_VALUE0 at 184, and 184 + 16 gives the 200-byte total.
static_assert(sizeof(FWPM_FILTER0) == 200 && offsetof(FWPM_FILTER0, flags) == 32 &&
              offsetof(FWPM_FILTER0, providerKey) == 40 && offsetof(FWPM_FILTER0, providerData) == 48 &&
              offsetof(FWPM_FILTER0, layerKey) == 64 && offsetof(FWPM_FILTER0, subLayerKey) == 80 &&
              offsetof(FWPM_FILTER0, weight) == 96 && offsetof(FWPM_FILTER0, numFilterConditions) == 112 &&
              offsetof(FWPM_FILTER0, filterCondition) == 120 && offsetof(FWPM_FILTER0, action) == 128 &&
              offsetof(FWPM_FILTER0, rawContext) == 152 && offsetof(FWPM_FILTER0, reserved) == 168 &&
              offsetof(FWPM_FILTER0, filterId) == 176 && offsetof(FWPM_FILTER0, effectiveWeight) == 184);
// The template is built field by field in filter_create_enum_handle, so each field it sets is
// pinned here.
static_assert(sizeof(FWPM_FILTER_ENUM_TEMPLATE0) == 72 &&
              offsetof(FWPM_FILTER_ENUM_TEMPLATE0, layerKey) == 8 &&
              offsetof(FWPM_FILTER_ENUM_TEMPLATE0, enumType) == 24 &&
              offsetof(FWPM_FILTER_ENUM_TEMPLATE0, flags) == 28 &&
              offsetof(FWPM_FILTER_ENUM_TEMPLATE0, providerContextTemplate) == 32 &&
              offsetof(FWPM_FILTER_ENUM_TEMPLATE0, numFilterConditions) == 40 &&
              offsetof(FWPM_FILTER_ENUM_TEMPLATE0, filterCondition) == 48 &&
              offsetof(FWPM_FILTER_ENUM_TEMPLATE0, actionMask) == 56 &&
              offsetof(FWPM_FILTER_ENUM_TEMPLATE0, calloutKey) == 64);
// The enums sit inside the records checked above, so their width must be 4; NET_LUID must be 8 so
// that its Value carries the whole LUID.
static_assert(sizeof(FWP_DATA_TYPE) == 4 && sizeof(FWP_MATCH_TYPE) == 4 && sizeof(NET_LUID) == 8);

// The portable code's numbers are the platform's.
static_assert(FWP_FILTER_ENUM_OVERLAPPING == 1 && FWP_MATCH_EQUAL == 0);
// filter_add casts WfpAction straight to FWP_ACTION_TYPE, which is only correct while these values
// match.
static_assert(static_cast<UINT32>(WfpAction::block) == FWP_ACTION_BLOCK &&
              static_cast<UINT32>(WfpAction::permit) == FWP_ACTION_PERMIT);
// Every method below returns the platform status unchanged, so callers can compare it against
// these portable constants.
static_assert(wfp_status::filter_not_found == static_cast<std::uint32_t>(FWP_E_FILTER_NOT_FOUND) &&
              wfp_status::provider_not_found == static_cast<std::uint32_t>(FWP_E_PROVIDER_NOT_FOUND) &&
              wfp_status::sublayer_not_found == static_cast<std::uint32_t>(FWP_E_SUBLAYER_NOT_FOUND) &&
              wfp_status::not_found == static_cast<std::uint32_t>(FWP_E_NOT_FOUND) &&
              wfp_status::already_exists == static_cast<std::uint32_t>(FWP_E_ALREADY_EXISTS));

// Copies field by field, so the result does not depend on how Guid itself is laid out in memory.
GUID to_guid(const Guid& g) {
  GUID out{};
  out.Data1 = g.data1;
  out.Data2 = g.data2;
  out.Data3 = g.data3;
  for (std::size_t i = 0; i < g.data4.size(); ++i)
    out.Data4[i] = g.data4[i];
  return out;
}

// The reverse of the reinterpret_cast in engine_open and filter_create_enum_handle; a handle must
// round-trip through WfpHandle unchanged.
HANDLE to_handle(WfpHandle h) {
  return reinterpret_cast<HANDLE>(h);
}

// Each override wraps one platform call and returns its status as a 32-bit number, leaving all
// error handling to the portable caller.
class WindowsWfpPlatform final : public WfpPlatform {
 public:
  // The incoming luid is loaded into the NET_LUID before the call and copied back after it,
  // whatever the status.
  std::uint32_t convert_interface_alias_to_luid(std::string_view alias, std::uint64_t& luid) override {
    std::wstring name = utf8_to_wide(alias);
    NET_LUID value{};
    value.Value = luid;
    NETIO_STATUS status = ConvertInterfaceAliasToLuid(name.c_str(), &value);
    luid = value.Value;
    return static_cast<std::uint32_t>(status);
  }

  // Blocks the calling thread for the whole duration.
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

  // With the dynamic flag, the engine removes the objects added in this session when the session
  // handle closes; with 0, they remain after the close.
  std::uint32_t engine_open(bool dynamic_session, WfpHandle& engine) override {
    FWPM_SESSION0 session{};
    session.flags = dynamic_session ? FWPM_SESSION_FLAG_DYNAMIC : 0;
    HANDLE handle = nullptr;
    // A null server name opens the local engine, with Windows NT authentication.
    DWORD status = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &handle);
    // The handle is stored even on failure, when it is still the null it was initialised to.
    engine = reinterpret_cast<WfpHandle>(handle);
    return status;
  }

  std::uint32_t engine_close(WfpHandle engine) override { return FwpmEngineClose0(to_handle(engine)); }
  std::uint32_t transaction_begin(WfpHandle engine) override {
    // Flags 0 begin a read-write transaction.
    return FwpmTransactionBegin0(to_handle(engine), 0);
  }
  std::uint32_t transaction_commit(WfpHandle engine) override {
    return FwpmTransactionCommit0(to_handle(engine));
  }
  std::uint32_t transaction_abort(WfpHandle engine) override {
    return FwpmTransactionAbort0(to_handle(engine));
  }

  // The record points into the local wide strings, which live until the add returns; the zeroed
  // record leaves flags, provider data and service name empty.
  std::uint32_t provider_add(WfpHandle engine, const WfpProvider& provider) override {
    std::wstring name = utf8_to_wide(provider.name);
    std::wstring description = utf8_to_wide(provider.description);
    FWPM_PROVIDER0 record{};
    record.providerKey = to_guid(provider.key);
    record.displayData.name = name.data();
    record.displayData.description = description.data();
    return FwpmProviderAdd0(to_handle(engine), &record, nullptr);
  }

  std::uint32_t sublayer_add(WfpHandle engine, const WfpSublayer& sublayer) override {
    std::wstring name = utf8_to_wide(sublayer.name);
    std::wstring description = utf8_to_wide(sublayer.description);
    // The record points at this local copy, so it only needs to outlive the FwpmSubLayerAdd0 call.
    GUID provider_key = to_guid(sublayer.provider_key);
    // Byte for byte, so that the documented 32-bit flags read 0 beyond the declared 16 bits too.
    FWPM_SUBLAYER0 record;
    std::memset(&record, 0, sizeof record);
    record.subLayerKey = to_guid(sublayer.key);
    record.displayData.name = name.data();
    record.displayData.description = description.data();
    record.providerKey = &provider_key;
    record.weight = sublayer.weight;
    return FwpmSubLayerAdd0(to_handle(engine), &record, nullptr);
  }

  // Every pointer in the record targets a local here, so everything the engine reads lives until
  // FwpmFilterAdd0 returns.
  std::uint32_t filter_add(WfpHandle engine, const WfpFilter& filter) override {
    std::wstring name = utf8_to_wide(filter.name);
    GUID provider_key = to_guid(filter.provider_key);
    UINT64 weight = filter.weight;
    // The engine reads 64-bit numbers and address masks through pointers; these hold them.
    std::vector<UINT64> numbers(filter.conditions.size());
    std::vector<FWP_V4_ADDR_AND_MASK> masks(filter.conditions.size());
    std::vector<FWPM_FILTER_CONDITION0> conditions(filter.conditions.size());
    for (std::size_t i = 0; i < filter.conditions.size(); ++i) {
      FWPM_FILTER_CONDITION0& c = conditions[i];
      c.fieldKey = to_guid(filter.conditions[i].field);
      c.matchType = FWP_MATCH_EQUAL;
      const WfpValue& v = filter.conditions[i].value;
      // 8-, 16- and 32-bit values fit inline in the union; only the 64-bit and address-mask cases
      // need the side storage.
      if (auto* u8 = std::get_if<std::uint8_t>(&v)) {
        c.conditionValue.type = FWP_UINT8;
        c.conditionValue.uint8 = *u8;
      } else if (auto* u16 = std::get_if<std::uint16_t>(&v)) {
        c.conditionValue.type = FWP_UINT16;
        c.conditionValue.uint16 = *u16;
      } else if (auto* u32 = std::get_if<std::uint32_t>(&v)) {
        c.conditionValue.type = FWP_UINT32;
        c.conditionValue.uint32 = *u32;
      } else if (auto* u64 = std::get_if<std::uint64_t>(&v)) {
        numbers[i] = *u64;
        c.conditionValue.type = FWP_UINT64;
        c.conditionValue.uint64 = &numbers[i];
      } else {
        // Any alternative not matched above reaches std::get, which throws if it is not
        // V4AddrMask.
        const auto& m = std::get<V4AddrMask>(v);
        // Address and mask are copied as given; no byte-order conversion happens here.
        masks[i] = FWP_V4_ADDR_AND_MASK{m.addr, m.mask};
        c.conditionValue.type = FWP_V4_ADDR_MASK;
        c.conditionValue.v4AddrMask = &masks[i];
      }
    }
    FWPM_FILTER0 record{};
    record.displayData.name = name.data();
    record.providerKey = &provider_key;
    record.layerKey = to_guid(filter.layer);
    record.subLayerKey = to_guid(filter.sublayer_key);
    record.weight.type = FWP_UINT64;
    // The filter weight is always passed as an explicit 64-bit value through a pointer to the
    // local copy.
    record.weight.uint64 = &weight;
    record.numFilterConditions = static_cast<UINT32>(conditions.size());
    // With no conditions, the filter matches all traffic at its layer.
    record.filterCondition = conditions.empty() ? nullptr : conditions.data();
    // Valid only because the static_assert on WfpAction pins block and permit to the platform
    // values.
    record.action.type = static_cast<FWP_ACTION_TYPE>(filter.action);
    // No security descriptor is passed, and the new filter id is not requested.
    return FwpmFilterAdd0(to_handle(engine), &record, nullptr, nullptr);
  }

  // Enumerates only filters of the given provider, with every action type included through the
  // all-ones action mask.
  std::uint32_t filter_create_enum_handle(WfpHandle engine, const Guid& provider_key,
                                          WfpHandle& enum_handle) override {
    GUID key = to_guid(provider_key);
    FWPM_FILTER_ENUM_TEMPLATE0 filter_template{};
    filter_template.providerKey = &key;
    filter_template.enumType = FWP_FILTER_ENUM_OVERLAPPING;
    filter_template.actionMask = FILTER_ENUM_EVERY_ACTION;
    HANDLE handle = nullptr;
    DWORD status = FwpmFilterCreateEnumHandle0(to_handle(engine), &filter_template, &handle);
    // As in engine_open, the handle is stored whatever the status.
    enum_handle = reinterpret_cast<WfpHandle>(handle);
    return status;
  }

  // Fetches at most `requested` filters from an enumeration handle and reduces them to their ids.
  std::uint32_t filter_enum(WfpHandle engine, WfpHandle enum_handle, std::uint32_t requested,
                            WfpFilterBatch& batch) override {
    FWPM_FILTER0** entries = nullptr;
    UINT32 count = 0;
    DWORD status = FwpmFilterEnum0(to_handle(engine), to_handle(enum_handle), requested, &entries, &count);
    // Set before the status check, so any memory the engine returned reaches the caller, who must
    // release it with free_memory.
    batch.memory = entries;
    // Cleared first, so a failed call or a null array leaves an empty id list.
    batch.filter_ids.clear();
    if (status != 0 || entries == nullptr) return status;
    // A null entry becomes nullopt rather than being skipped, so each position in filter_ids
    // matches its position in the engine's array.
    for (UINT32 i = 0; i < count; ++i)
      batch.filter_ids.push_back(entries[i] ? std::optional<std::uint64_t>(entries[i]->filterId)
                                            : std::nullopt);
    return status;
  }

  // FwpmFreeMemory0 nulls the pointer it is given, which here is only the parameter copy; the
  // caller's pointer keeps its old value and must not be freed twice.
  void free_memory(void* memory) override { FwpmFreeMemory0(&memory); }

  std::uint32_t filter_destroy_enum_handle(WfpHandle engine, WfpHandle enum_handle) override {
    return FwpmFilterDestroyEnumHandle0(to_handle(engine), to_handle(enum_handle));
  }

  std::uint32_t filter_delete_by_id(WfpHandle engine, std::uint64_t filter_id) override {
    // Takes the runtime id, such as one collected by filter_enum, not a GUID key.
    return FwpmFilterDeleteById0(to_handle(engine), filter_id);
  }

  std::uint32_t sublayer_delete_by_key(WfpHandle engine, const Guid& key) override {
    // The call takes the key by pointer, so it is converted into a local first.
    GUID k = to_guid(key);
    return FwpmSubLayerDeleteByKey0(to_handle(engine), &k);
  }

  std::uint32_t provider_delete_by_key(WfpHandle engine, const Guid& key) override {
    GUID k = to_guid(key);
    return FwpmProviderDeleteByKey0(to_handle(engine), &k);
  }
};

}  // namespace

// A function-local static, so it is built once on the first call, with thread-safe initialisation,
// and every caller shares the same object.
WfpPlatform& system_wfp_platform() {
  static WindowsWfpPlatform platform;
  return platform;
}

}  // namespace kolva
