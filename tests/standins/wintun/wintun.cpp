// wintun.dll stand-in. The adapters are the "adapters" entries of the simulated network state
// (network_state.json); xray's stand-in creates them. WintunOpenAdapter finds one by name,
// WintunCloseAdapter on an opened adapter removes it together with its addresses, DNS servers
// and routes, as deleting a network adapter does. Every call is recorded in wintun_calls.txt;
// the registered logger hears of each open and close. Sessions and packets are not simulated.
#include <windows.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "network_state.hpp"

namespace {

using LoggerCallback = void(CALLBACK*)(int level, DWORD64 timestamp, const wchar_t* message);

constexpr int kLogInfo = 0;

// Set once in DllMain on process attach and passed to every record, lock, load and save call, so
// those helpers are given this DLL's module handle.
HMODULE g_module = nullptr;
// WintunSetLogger stores it and log_to_service loads it; being atomic, a store and a load on
// different threads do not race.
std::atomic<LoggerCallback> g_logger{nullptr};

// The handle that WintunOpenAdapter hands out is a heap OpenedAdapter, and WintunCloseAdapter
// deletes it. luid stays 0 when the state entry has no unsigned "luid". index stays empty when the
// entry has no integer "index", and then closing removes no routes.
struct OpenedAdapter {
  std::string name;  // as the state spells it
  std::uint64_t luid;
  std::optional<std::int64_t> index;
};

// A null pointer gives an empty string, which matches no adapter name.
std::string to_utf8(const wchar_t* text) {
  return text == nullptr ? std::string() : kolva::standin::wide_to_utf8(text);
}

// Adapter names compare as Windows compares interface names: ignoring case.
bool same_name(const std::string& a, const std::string& b) {
  const std::wstring wa = kolva::standin::utf8_to_wide(a);
  const std::wstring wb = kolva::standin::utf8_to_wide(b);
  return CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(),
                              static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

void record(const nlohmann::json& call) {
  kolva::standin::record_call(L"wintun", call, g_module);
}

// Without a registered logger this does nothing. The timestamp joins the two FILETIME halves, high
// word shifted left by 32 and low word ORed in, into one 64-bit count.
void log_to_service(int level, const std::string& message) {
  LoggerCallback logger = g_logger.load();
  if (logger == nullptr) return;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const std::wstring wide = kolva::standin::utf8_to_wide(message);
  logger(level, (static_cast<DWORD64>(now.dwHighDateTime) << 32) | now.dwLowDateTime, wide.c_str());
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) g_module = instance;
  return TRUE;
}

// The call is recorded but always fails with ERROR_NOT_SUPPORTED, so an adapter exists only when
// the network state already lists it.
void* WINAPI WintunCreateAdapter(const wchar_t* name, const wchar_t* tunnel_type,
                                 const GUID* /*requested_guid*/) {
  record({"WintunCreateAdapter", to_utf8(name), to_utf8(tunnel_type)});
  SetLastError(ERROR_NOT_SUPPORTED);
  return nullptr;
}

// The state lock is held only while the adapters are scanned. Entries without a string "name" are
// skipped, and the first name that matches ignoring case wins. The logger runs after the lock's
// scope has closed.
void* WINAPI WintunOpenAdapter(const wchar_t* name) {
  const std::string wanted = to_utf8(name);
  record({"WintunOpenAdapter", wanted});
  OpenedAdapter* opened = nullptr;
  {
    kolva::standin::NetworkStateLock lock(g_module);
    const nlohmann::json state = kolva::standin::load_network_state(g_module);
    for (const auto& adapter : state["adapters"]) {
      if (!adapter.is_object() || !adapter.contains("name") || !adapter["name"].is_string()) continue;
      const std::string found = adapter["name"].get<std::string>();
      if (!same_name(found, wanted)) continue;
      // The name is kept as the state spells it, so a later close matches the stored entry and not
      // the caller's spelling.
      opened = new OpenedAdapter{found, 0, std::nullopt};
      if (adapter.contains("luid") && adapter["luid"].is_number_unsigned())
        opened->luid = adapter["luid"].get<std::uint64_t>();
      if (adapter.contains("index") && adapter["index"].is_number_integer())
        opened->index = adapter["index"].get<std::int64_t>();
      break;
    }
  }
  if (opened != nullptr) log_to_service(kLogInfo, "Opened adapter " + opened->name + " (stand-in)");
  // Last, so that nothing done on the way changes it.
  SetLastError(opened != nullptr ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
  return opened;
}

// The LUID is the one captured when the adapter was opened. It is not read again from the state,
// and it is 0 if the state had none.
void WINAPI WintunGetAdapterLUID(void* adapter, std::uint64_t* luid) {
  auto* opened = static_cast<OpenedAdapter*>(adapter);
  record({"WintunGetAdapterLUID", opened->name});
  *luid = opened->luid;
}

// A null handle is ignored. Addresses and DNS servers are matched by alias, ignoring case, and
// routes are matched by interface index. The handle is deleted last, so it must not be used after
// this call.
void WINAPI WintunCloseAdapter(void* adapter) {
  auto* opened = static_cast<OpenedAdapter*>(adapter);
  if (opened == nullptr) return;
  record({"WintunCloseAdapter", opened->name});
  {
    kolva::standin::NetworkStateLock lock(g_module);
    nlohmann::json state = kolva::standin::load_network_state(g_module);
    const auto named = [&](const nlohmann::json& entry, const char* key) {
      return entry.is_object() && entry.contains(key) && entry[key].is_string() &&
             same_name(entry[key].get<std::string>(), opened->name);
    };
    // Each list is rebuilt from the entries that gone rejects. A list missing from the state reads
    // as empty and is written back as an empty array.
    const auto drop = [&](const char* list, const std::function<bool(const nlohmann::json&)>& gone) {
      nlohmann::json kept = nlohmann::json::array();
      for (const auto& entry : state[list])
        if (!gone(entry)) kept.push_back(entry);
      state[list] = std::move(kept);
    };
    drop("adapters", [&](const nlohmann::json& e) { return named(e, "name"); });
    drop("addresses", [&](const nlohmann::json& e) { return named(e, "interface_alias"); });
    drop("dns_servers", [&](const nlohmann::json& e) { return named(e, "interface_alias"); });
    drop("routes", [&](const nlohmann::json& e) {
      return opened->index && e.is_object() && e.contains("interface_index") &&
             e["interface_index"].is_number_integer() &&
             e["interface_index"].get<std::int64_t>() == *opened->index;
    });
    kolva::standin::save_network_state(state, g_module);
  }
  log_to_service(kLogInfo, "Closed adapter " + opened->name + " and removed it (stand-in)");
  delete opened;
}

// Records the call and returns a fixed value.
DWORD WINAPI WintunGetRunningDriverVersion() {
  record({"WintunGetRunningDriverVersion"});
  return 0x0000000E;
}

BOOL WINAPI WintunDeleteDriver() {
  record({"WintunDeleteDriver"});
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

// A null logger clears the registration. Only whether a logger was given goes into the record.
void WINAPI WintunSetLogger(LoggerCallback logger) {
  record({"WintunSetLogger", logger != nullptr});
  g_logger.store(logger);
}

// Always fails, so no session is ever started. The session and packet calls below only record
// themselves.
void* WINAPI WintunStartSession(void* /*adapter*/, DWORD capacity) {
  record({"WintunStartSession", capacity});
  SetLastError(ERROR_NOT_SUPPORTED);
  return nullptr;
}

void WINAPI WintunEndSession(void* /*session*/) {
  record({"WintunEndSession"});
}

HANDLE WINAPI WintunGetReadWaitEvent(void* /*session*/) {
  record({"WintunGetReadWaitEvent"});
  return nullptr;
}

// Reports ERROR_NO_MORE_ITEMS, as an empty receive queue would.
BYTE* WINAPI WintunReceivePacket(void* /*session*/, DWORD* /*size*/) {
  record({"WintunReceivePacket"});
  SetLastError(ERROR_NO_MORE_ITEMS);
  return nullptr;
}

void WINAPI WintunReleaseReceivePacket(void* /*session*/, const BYTE* /*packet*/) {
  record({"WintunReleaseReceivePacket"});
}

BYTE* WINAPI WintunAllocateSendPacket(void* /*session*/, DWORD size) {
  record({"WintunAllocateSendPacket", size});
  SetLastError(ERROR_NOT_SUPPORTED);
  return nullptr;
}

void WINAPI WintunSendPacket(void* /*session*/, const BYTE* /*packet*/) {
  record({"WintunSendPacket"});
}

}  // extern "C"
