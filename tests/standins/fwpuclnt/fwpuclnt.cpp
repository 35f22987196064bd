// fwpuclnt.dll stand-in: an in-memory filtering engine shared by every process of the prefix.
//
// The live objects are kept in fwpuclnt_state.json in the stand-ins' state folder, rewritten
// (atomically, under a named mutex) after every change, so that tests can read what is in force:
//   sessions   id, owner pid and process start time, flags, dynamic, authentication service,
//              whether an identity came, the session record, the flags of its last transaction
//   providers  key, name, description, flags, service_name, session (the dynamic owner or null)
//   sublayers  key, name, description, flags, provider, weight, session
//   filters    id, key, name, description, flags, provider, layer, sublayer, weight {type, value},
//              action, conditions [{field, match, type, value}], session
//   calls      how many times each function was called
//   last_enum_template  the template of the latest FwpmFilterCreateEnumHandle0
// GUIDs are lower-case texts; values of type FWP_V4_ADDR_MASK are {"addr": n, "mask": n}.
//
// Behaviour that the service relies on:
// - A dynamic session's objects vanish when its handle is closed or its process ends: at the
//   process's orderly exit, and otherwise when any process next opens the engine and finds the
//   owner gone (by pid and process start time). A provider or sublayer of an ended session that
//   objects of another live session still use passes to that session instead of vanishing.
// - Adds inside a transaction take effect at commit; abort drops them. Deletes act at once.
// - Provider and sublayer keys are unique (FWP_E_ALREADY_EXISTS); filters get engine-assigned ids
//   and keys; missing objects answer FWP_E_FILTER_NOT_FOUND, FWP_E_SUBLAYER_NOT_FOUND or
//   FWP_E_PROVIDER_NOT_FOUND; an object still in use answers FWP_E_IN_USE.
// - Records are read by the layout Windows reads: the sublayer's flags as 32 bits. A filter
//   condition must name a field of its layer (FWP_E_CONDITION_NOT_FOUND) with a value type that
//   the field takes (FWP_E_TYPE_MISMATCH); an address mask must be a run of leading ones
//   (FWP_E_INVALID_NET_MASK).
//
// Faults: each line "<function> <n> <status>" of fwpuclnt_faults.txt makes the n-th call of that
// function from now on fail with the status (decimal or 0x hex) without doing anything. The line
// counts down as calls arrive and is removed once it has fired.
#include <windows.h>
#include <winsock2.h>
// winsock2 and windows first: the filtering headers rely on their types.
#include <fwpmu.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../common/standin_dir.hpp"

namespace {

using json = nlohmann::ordered_json;

// Every exported call returns one of these engine statuses, 0 for success, or a plain Win32 error
// such as ERROR_INVALID_HANDLE or ERROR_INVALID_PARAMETER.
constexpr DWORD kConditionNotFound = FWP_E_CONDITION_NOT_FOUND;
constexpr DWORD kFilterNotFound = FWP_E_FILTER_NOT_FOUND;
constexpr DWORD kLayerNotFound = FWP_E_LAYER_NOT_FOUND;
constexpr DWORD kProviderNotFound = FWP_E_PROVIDER_NOT_FOUND;
constexpr DWORD kSublayerNotFound = FWP_E_SUBLAYER_NOT_FOUND;
constexpr DWORD kAlreadyExists = FWP_E_ALREADY_EXISTS;
constexpr DWORD kInUse = FWP_E_IN_USE;
constexpr DWORD kNoTxnInProgress = FWP_E_NO_TXN_IN_PROGRESS;
constexpr DWORD kTxnInProgress = FWP_E_TXN_IN_PROGRESS;
constexpr DWORD kIncompatibleTxn = FWP_E_INCOMPATIBLE_TXN;
constexpr DWORD kNullPointer = FWP_E_NULL_POINTER;
constexpr DWORD kInvalidNetMask = FWP_E_INVALID_NET_MASK;
constexpr DWORD kNullDisplayName = FWP_E_NULL_DISPLAY_NAME;
constexpr DWORD kInvalidActionType = FWP_E_INVALID_ACTION_TYPE;
constexpr DWORD kInvalidWeight = FWP_E_INVALID_WEIGHT;
constexpr DWORD kTypeMismatch = FWP_E_TYPE_MISMATCH;
// Values that the MinGW headers do not declare.
constexpr UINT32 kSessionFlagDynamic = 0x00000001;
// The read-only bit of the FwpmTransactionBegin0 flags; adds inside a transaction begun with it
// are refused with kIncompatibleTxn.
constexpr UINT32 kTxnReadOnly = 0x00000001;

// This DLL's own module handle, set at process attach, so that the state folder can be found from
// a standin_dir.txt beside the DLL rather than beside the host program.
HMODULE g_module = nullptr;

// --- texts -------------------------------------------------------------------------------

std::string guid_text(const GUID& g) {
  // 36 characters and the terminating NUL fit in 40.
  char buf[40];
  // Lower-case hex digits, so the texts compare equal to the keys in the layer and field tables
  // and to the stored keys.
  std::snprintf(buf, sizeof buf, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

// The inverse of guid_text for texts it produced; any field that sscanf cannot read stays zero.
GUID guid_from_text(const std::string& s) {
  GUID g{};
  unsigned long d1 = 0;
  unsigned d2 = 0, d3 = 0, b[8] = {};
  std::sscanf(s.c_str(), "%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
              &b[4], &b[5], &b[6], &b[7]);
  g.Data1 = d1;
  g.Data2 = static_cast<unsigned short>(d2);
  g.Data3 = static_cast<unsigned short>(d3);
  for (int i = 0; i < 8; ++i)
    g.Data4[i] = static_cast<unsigned char>(b[i]);
  return g;
}

// A zero key stands for "none": a filter without a sublayer, a filter whose key the engine
// assigns, or an enumeration template without a layer.
bool is_zero(const GUID& g) {
  static const GUID zero{};
  return std::memcmp(&g, &zero, sizeof g) == 0;
}

// Asking for the length with -1 counts the terminating NUL, which the last resize drops; a null or
// empty text gives an empty string without calling the conversion.
std::string utf8(const wchar_t* w) {
  if (w == nullptr || *w == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

// Keeps an absent text apart from an empty one in the state: null becomes JSON null, while an
// empty text becomes "".
json text_or_null(const wchar_t* w) {
  return w == nullptr ? json(nullptr) : json(utf8(w));
}

// The layers this engine knows, by their IP version; a filter on any other layer is refused.
std::optional<bool> layer_is_v6(const GUID& layer) {
  // Keyed by guid_text of the layer key; the value is true for the IPv6 layers.
  static const std::map<std::string, bool> layers{
      {"c38d57d1-05a7-4c33-904f-7fbceee60e82", false},  // ALE_AUTH_CONNECT_V4
      {"4a72393b-319f-44bc-84c3-ba54dcb3b6b4", true},   // ALE_AUTH_CONNECT_V6
      {"e1cd9fe7-f4b5-4273-96c0-592e487b8650", false},  // ALE_AUTH_RECV_ACCEPT_V4
      {"a3b42c97-9f04-4672-b87e-cee9c483257f", true},   // ALE_AUTH_RECV_ACCEPT_V6
  };
  // An unknown layer gives nullopt, which FwpmFilterAdd0 answers with kLayerNotFound.
  auto it = layers.find(guid_text(layer));
  return it == layers.end() ? std::nullopt : std::optional<bool>(it->second);
}

// The value types that a condition field takes on those layers (addresses by the layer's IP
// version); none for a field that this engine does not know there.
std::vector<FWP_DATA_TYPE> condition_types(const GUID& field, bool v6) {
  // An address field takes a plain address or an address with mask, of the layer's IP version; a
  // field not listed here gives an empty list.
  const std::string key = guid_text(field);
  if (key == "d9ee00de-c1ef-4617-bfe3-ffd8f5a08957" ||  // IP_LOCAL_ADDRESS
      key == "b235ae9a-1d64-49b8-a44c-5ff3d9095045")    // IP_REMOTE_ADDRESS
    return v6 ? std::vector{FWP_BYTE_ARRAY16_TYPE, FWP_V6_ADDR_MASK}
              : std::vector{FWP_UINT32, FWP_V4_ADDR_MASK};
  if (key == "0c1ba1af-5765-453f-af22-a8f791ac775b" ||  // IP_LOCAL_PORT
      key == "c35a604d-d22b-4e1a-91b4-68f674ee674b")    // IP_REMOTE_PORT
    return {FWP_UINT16};
  if (key == "3971ef2b-623e-4f9a-8cb1-6e79b806b9a7") return {FWP_UINT8};   // IP_PROTOCOL
  if (key == "4cd62a49-59c3-4969-b7f3-bda5d32890a4") return {FWP_UINT64};  // IP_LOCAL_INTERFACE
  return {};
}

// What the engine answers for a condition that it cannot take, or 0.
DWORD check_condition(const FWPM_FILTER_CONDITION0& c, bool v6) {
  // The checks run in this order, so an unknown field is reported before a wrong type, and a wrong
  // type before a null pointer or a bad mask.
  const std::vector<FWP_DATA_TYPE> types = condition_types(c.fieldKey, v6);
  if (types.empty()) return kConditionNotFound;
  const FWP_CONDITION_VALUE0& v = c.conditionValue;
  if (std::find(types.begin(), types.end(), v.type) == types.end()) return kTypeMismatch;
  if (v.type == FWP_UINT64 && v.uint64 == nullptr) return kNullPointer;
  if (v.type == FWP_V4_ADDR_MASK) {
    if (v.v4AddrMask == nullptr) return kNullPointer;
    // A mask is a run of leading ones.
    const UINT32 host_bits = ~v.v4AddrMask->mask;
    if ((host_bits & (host_bits + 1)) != 0) return kInvalidNetMask;
  }
  return 0;
}

// Names for the value types that the state records; any other type gives nullptr, and the callers
// then store the number or "?".
const char* type_name(FWP_DATA_TYPE t) {
  switch (t) {
    case FWP_EMPTY:
      return "FWP_EMPTY";
    case FWP_UINT8:
      return "FWP_UINT8";
    case FWP_UINT16:
      return "FWP_UINT16";
    case FWP_UINT32:
      return "FWP_UINT32";
    case FWP_UINT64:
      return "FWP_UINT64";
    case FWP_V4_ADDR_MASK:
      return "FWP_V4_ADDR_MASK";
    default:
      return nullptr;
  }
}

const char* match_name(FWP_MATCH_TYPE m) {
  switch (m) {
    case FWP_MATCH_EQUAL:
      return "FWP_MATCH_EQUAL";
    case FWP_MATCH_GREATER:
      return "FWP_MATCH_GREATER";
    case FWP_MATCH_LESS:
      return "FWP_MATCH_LESS";
    case FWP_MATCH_RANGE:
      return "FWP_MATCH_RANGE";
    case FWP_MATCH_NOT_EQUAL:
      return "FWP_MATCH_NOT_EQUAL";
    default:
      return nullptr;
  }
}

// One condition as the state keeps it. Value types that this engine does not name are stored with
// a null value, and so is a null pointer behind a UINT64 or a mask.
json condition_json(const FWPM_FILTER_CONDITION0& c) {
  json out;
  out["field"] = guid_text(c.fieldKey);
  const char* match = match_name(c.matchType);
  out["match"] = match ? json(match) : json(static_cast<int>(c.matchType));
  const FWP_CONDITION_VALUE0& v = c.conditionValue;
  const char* type = type_name(v.type);
  out["type"] = type ? json(type) : json(static_cast<int>(v.type));
  switch (v.type) {
    case FWP_UINT8:
      out["value"] = v.uint8;
      break;
    case FWP_UINT16:
      out["value"] = v.uint16;
      break;
    case FWP_UINT32:
      out["value"] = v.uint32;
      break;
    case FWP_UINT64:
      out["value"] = v.uint64 ? json(*v.uint64) : json(nullptr);
      break;
    case FWP_V4_ADDR_MASK:
      out["value"] =
          v.v4AddrMask ? json{{"addr", v.v4AddrMask->addr}, {"mask", v.v4AddrMask->mask}} : json(nullptr);
      break;
    default:
      out["value"] = nullptr;
  }
  return out;
}

// --- the shared state ----------------------------------------------------------------------

std::wstring state_folder() {
  // Looked up again on every call, so a test can change the environment variable or
  // standin_dir.txt between calls.
  return kolva::standin::state_directory(g_module);
}

// A mutex with a global name, shared by every process that loads this DLL, which orders their
// reads and writes of the state file.
class NamedLock {
 public:
  explicit NamedLock(DWORD timeout_ms = INFINITE) {
    // Every process opens the same mutex by its name; if it cannot be opened, held() stays false.
    mutex_ = CreateMutexW(nullptr, FALSE, L"Global\\kolva-standin-fwpuclnt");
    if (mutex_ == nullptr) return;
    DWORD r = WaitForSingleObject(mutex_, timeout_ms);
    // WAIT_ABANDONED means a holder died while holding the mutex, and ownership passes to this
    // waiter, so it counts as held.
    held_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
  }
  ~NamedLock() {
    if (held_) ReleaseMutex(mutex_);
    if (mutex_) CloseHandle(mutex_);
  }
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;
  bool held() const { return held_; }

 private:
  HANDLE mutex_ = nullptr;
  bool held_ = false;
};

// A missing or unreadable file gives an empty string, which the callers treat as "no state" or "no
// faults".
std::string read_file(const std::wstring& path) {
  std::ifstream f(std::filesystem::path(path), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The content goes to a ".tmp" file that then replaces the target, so a reader in another process
// sees either the old file or the new one, never part of one.
void write_file_atomically(const std::wstring& path, const std::string& data) {
  std::wstring temp = path + L".tmp";
  {
    std::ofstream f(std::filesystem::path(temp), std::ios::binary | std::ios::trunc);
    f << data;
  }
  MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// Session numbers count from 1 and filter ids from 70001; each counter only grows, so an id is
// never given twice within one state file.
json empty_state() {
  return json{{"next_session", 1},          {"next_filter_id", 70001},    {"sessions", json::array()},
              {"providers", json::array()}, {"sublayers", json::array()}, {"filters", json::array()},
              {"calls", json::object()}};
}

// Unparsable or non-object text starts over from the empty state; otherwise any top-level member
// that the file lacks is added from empty_state, and those it has are kept.
json load_state() {
  std::string text = read_file(state_folder() + L"\\fwpuclnt_state.json");
  if (text.empty()) return empty_state();
  json state = json::parse(text, nullptr, false);
  if (state.is_discarded() || !state.is_object()) return empty_state();
  json base = empty_state();
  for (auto& [k, v] : base.items())
    if (!state.contains(k)) state[k] = v;
  return state;
}

void save_state(const json& state) {
  write_file_atomically(state_folder() + L"\\fwpuclnt_state.json", state.dump(2));
}

// Counts down the first fault line of `function`; the status when this call is the one to fail.
std::optional<DWORD> take_fault(const std::string& function) {
  // Each call reads and may rewrite the file, so a test can add or change fault lines between
  // calls.
  std::wstring path = state_folder() + L"\\fwpuclnt_faults.txt";
  std::string text = read_file(path);
  if (text.empty()) return std::nullopt;
  std::istringstream in(text);
  std::string line, out;
  std::optional<DWORD> fired;
  bool counted = false;
  while (std::getline(in, line)) {
    // A line ending in CR, from a file written with CRLF, would otherwise keep the CR in the
    // status text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::string name, status_text;
    long long n = 0;
    // Only the first parsable line for this function counts down; later lines for it wait until it
    // has fired. A line that does not parse is kept as it is.
    if (!counted && (fields >> name >> n >> status_text) && name == function) {
      counted = true;
      // For example, "FwpmFilterAdd0 2 5": the first call rewrites the line as "FwpmFilterAdd0 1
      // 5", and the second fails with status 5 and drops the line. Base 0 in stoul accepts both
      // decimal and 0x hex statuses.
      if (n <= 1) {
        fired = static_cast<DWORD>(std::stoul(status_text, nullptr, 0));
        continue;
      }
      line = name + " " + std::to_string(n - 1) + " " + status_text;
    }
    out += line + "\n";
  }
  // The file is rewritten only when a line counted down, so calls to other functions leave it
  // alone.
  if (counted) write_file_atomically(path, out);
  return fired;
}

// --- this process's view ---------------------------------------------------------------------

struct PendingAdd {
  // The state list that the object joins at commit.
  std::string kind;  // "providers", "sublayers", "filters"
  json object;
};

// This process's view of one open engine handle; its id links it to the matching record in the
// state's "sessions".
struct LocalSession {
  std::uint64_t id = 0;
  bool in_transaction = false;
  bool read_only = false;
  // Adds made inside a transaction; they are appended to the state at commit and dropped at abort.
  std::vector<PendingAdd> pending;
};

// An enumeration keeps the ids that matched when it was created and walks them with position; each
// step looks the filter up again in the live state.
struct EnumCursor {
  HANDLE engine;
  std::vector<std::uint64_t> ids;
  std::size_t position = 0;
};

// The records of one FwpmFilterEnum0 batch, freed together by FwpmFreeMemory0.
struct FilterRecord {
  FWPM_FILTER0 filter{};
  std::wstring name, description;
  GUID provider{};
  UINT64 weight = 0;
  std::vector<FWPM_FILTER_CONDITION0> conditions;
  // Kept through unique_ptr, so the pointers already set in the conditions do not move when these
  // vectors grow.
  std::vector<std::unique_ptr<UINT64>> numbers;
  std::vector<std::unique_ptr<FWP_V4_ADDR_AND_MASK>> masks;
};
// entries is the array that the caller receives. Its data() pointer keys the batch in g_batches,
// and it stays valid when the Batch is moved there, because the Batch is owned by unique_ptr.
struct Batch {
  std::vector<std::unique_ptr<FilterRecord>> records;
  std::vector<FWPM_FILTER0*> entries;
};

// The process lock is taken before the shared NamedLock in engine_call; DllMain only tries to take
// it.
std::mutex g_mutex;  // guards everything below and orders this process's calls
std::map<HANDLE, LocalSession> g_sessions;
std::map<HANDLE, EnumCursor> g_enums;
std::map<void*, std::unique_ptr<Batch>> g_batches;
// Gives each enumeration handle its own value within this process; it is never reused.
std::uintptr_t g_next_enum = 1;

// The creation time as one 64-bit number, so that it can be stored in the state; 0 if the times
// cannot be read.
std::uint64_t process_start_time(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// The start time guards against reused pids: a new process that got the old pid has another start
// time and does not count as the owner.
bool process_alive(DWORD pid, std::uint64_t start_time) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  DWORD code = 0;
  bool alive =
      GetExitCodeProcess(process, &code) && code == STILL_ACTIVE && process_start_time(process) == start_time;
  CloseHandle(process);
  return alive;
}

// The first item whose field equals value, or nullptr; the pointer is valid only until the list
// changes.
json* find_by(json& list, const char* field, const json& value) {
  for (auto& item : list)
    if (item[field] == value) return &item;
  return nullptr;
}

// A provider counts as used by sublayers and filters that name it, a sublayer by filters that name
// it.
bool referenced(const json& state, const std::string& kind, const std::string& key) {
  // Any kind other than "providers" is checked as a sublayer.
  const char* field = kind == "providers" ? "provider" : "sublayer";
  for (const char* list : {"sublayers", "filters"})
    for (const auto& item : state[list])
      if (item.contains(field) && item[field] == key) return true;
  return false;
}

// Ends a session: drops its record and, for a dynamic one, the objects it added.
void end_session(json& state, std::uint64_t id) {
  // A non-dynamic session only loses its record; its objects stay in the state.
  json& sessions = state["sessions"];
  for (auto it = sessions.begin(); it != sessions.end(); ++it) {
    // An id without a record skips the erase and goes on to remove the objects owned by that id.
    if ((*it)["id"] == id) {
      bool dynamic = (*it)["dynamic"].get<bool>();
      sessions.erase(it);
      if (!dynamic) return;
      break;
    }
  }
  // The session's filters go first, so that the later reference checks see only objects that stay.
  json& filters = state["filters"];
  for (auto it = filters.begin(); it != filters.end();)
    it = (*it)["session"] == id ? filters.erase(it) : it + 1;
  // Sublayers are handled before providers, so a provider that only a surviving sublayer still
  // uses finds that sublayer already handed to its new session.
  for (const char* kind : {"sublayers", "providers"}) {
    json& list = state[kind];
    for (auto it = list.begin(); it != list.end();) {
      if ((*it)["session"] != id) {
        ++it;
        continue;
      }
      std::string key = (*it)["key"];
      if (!referenced(state, kind, key)) {
        it = list.erase(it);
        continue;
      }
      // Still in use by another session's objects: it lives on with that session.
      const char* field = std::string(kind) == "providers" ? "provider" : "sublayer";
      // The first user found gives the heir. A user that belongs to no session gives null, which
      // leaves the object without an owner, so it no longer vanishes with any session.
      json heir = nullptr;
      for (const char* users : {"filters", "sublayers"})
        for (const auto& item : state[users])
          if (heir.is_null() && item.contains(field) && item[field] == key) heir = item["session"];
      (*it)["session"] = heir;
      ++it;
    }
  }
}

// Ends every session whose owner process is gone; this runs only when FwpmEngineOpen0 is called.
void sweep_dead_sessions(json& state) {
  std::vector<std::uint64_t> dead;
  const DWORD self = GetCurrentProcessId();
  const std::uint64_t self_start = process_start_time(GetCurrentProcess());
  for (const auto& s : state["sessions"]) {
    DWORD pid = s["pid"];
    std::uint64_t start = s["process_start"];
    // Our own pid with another start time is an earlier process that had the same pid, so its
    // sessions are dead too.
    if (pid == self ? start != self_start : !process_alive(pid, start)) dead.push_back(s["id"]);
  }
  // Ended only after the loop, because end_session erases from the list being iterated.
  for (std::uint64_t id : dead)
    end_session(state, id);
}

// One call: the process lock, the shared lock, the call count and the fault check, then `body`
// on the state, which is saved afterwards.
template <typename Body>
DWORD engine_call(const char* function, Body&& body) {
  // The process lock comes first, so two threads of one process never wait on the named mutex
  // together.
  std::lock_guard local(g_mutex);
  NamedLock shared;
  json state = load_state();
  // The call is counted even when a fault fires or the body refuses it.
  state["calls"][function] = state["calls"].value(function, 0) + 1;
  DWORD status = 0;
  // A fired fault skips the body entirely, so the call changes nothing but the count and the fault
  // file.
  if (auto fault = take_fault(function))
    status = *fault;
  else
    status = body(state);
  // Saved whatever the status; a body returns its refusals before it changes the state, except for
  // the filter counter noted in FwpmFilterAdd0.
  save_state(state);
  return status;
}

// Only handles opened in this process are known; a handle from another process, or one already
// closed, gives nullptr.
LocalSession* session_of(HANDLE engine) {
  auto it = g_sessions.find(engine);
  return it == g_sessions.end() ? nullptr : &it->second;
}

// Looks for an object by key among the live ones and this session's pending adds.
bool exists(const json& state, const LocalSession& session, const std::string& kind, const std::string& key) {
  // A key counts as taken whether it is live or only pending in this session's transaction.
  // Pending adds of other sessions are not seen.
  for (const auto& item : state[kind])
    if (item["key"] == key) return true;
  for (const auto& p : session.pending)
    if (p.kind == kind && p.object["key"] == key) return true;
  return false;
}

DWORD add_object(json& state, LocalSession& session, const std::string& kind, json object) {
  // In a read-only transaction, adds are refused before anything is stored.
  if (session.in_transaction && session.read_only) return kIncompatibleTxn;
  object["session"] = nullptr;
  // Only the objects of a dynamic session carry its id, and end_session removes only objects that
  // carry it.
  for (const auto& s : state["sessions"])
    if (s["id"] == session.id && s["dynamic"].get<bool>()) object["session"] = session.id;
  if (session.in_transaction)
    session.pending.push_back({kind, std::move(object)});
  else
    state[kind].push_back(std::move(object));
  return 0;
}

// The sublayer's flags as Windows reads them: 32 bits, where the MinGW declaration has 16 and
// padding after them.
UINT32 documented_flags(const FWPM_SUBLAYER0& sublayer) {
  // Checks that four bytes from the start of the flags field still lie before providerKey, so the
  // read stays inside the struct.
  static_assert(offsetof(FWPM_SUBLAYER0, providerKey) - offsetof(FWPM_SUBLAYER0, flags) >= sizeof(UINT32));
  UINT32 flags = 0;
  // Copied rather than read as UINT32 through a cast, because the field is declared with another
  // width.
  std::memcpy(&flags, reinterpret_cast<const char*>(&sublayer) + offsetof(FWPM_SUBLAYER0, flags),
              sizeof flags);
  return flags;
}

void ensure_state_folder() {
  // Only the last folder of the path is created; if it already exists the call fails and nothing
  // changes.
  CreateDirectoryW(state_folder().c_str(), nullptr);
}

}  // namespace

extern "C" {

// Checks run before the sweep and the new record, so a refused open changes only the call count.
DWORD WINAPI FwpmEngineOpen0(const wchar_t* serverName, UINT32 authnService,
                             SEC_WINNT_AUTH_IDENTITY_W* authIdentity, const FWPM_SESSION0* session,
                             HANDLE* engineHandle) {
  ensure_state_folder();
  return engine_call("FwpmEngineOpen0", [&](json& state) -> DWORD {
    if (engineHandle == nullptr) return ERROR_INVALID_PARAMETER;
    // Only the local engine is served: any server name other than null or empty is refused.
    if (serverName != nullptr && *serverName != 0) return ERROR_INVALID_PARAMETER;
    if (authnService != RPC_C_AUTHN_WINNT && authnService != static_cast<UINT32>(RPC_C_AUTHN_DEFAULT))
      return ERROR_INVALID_PARAMETER;
    // Sweeping first removes the objects of dead dynamic sessions before the new session can see
    // or collide with them.
    sweep_dead_sessions(state);
    // For example, with next_session at 3, this session gets id 3 and the next open gets 4.
    std::uint64_t id = state["next_session"];
    state["next_session"] = id + 1;
    // Without a session struct the flags are 0, so the session is not dynamic and no session
    // record is kept.
    UINT32 flags = session ? session->flags : 0;
    json record = nullptr;
    if (session)
      record = json{{"key", guid_text(session->sessionKey)},
                    {"name", text_or_null(session->displayData.name)},
                    {"description", text_or_null(session->displayData.description)},
                    {"txn_wait_ms", session->txnWaitTimeoutInMSec},
                    {"process_id", session->processId},
                    {"sid", session->sid != nullptr},
                    {"username", text_or_null(session->username)},
                    {"kernel_mode", session->kernelMode != 0}};
    state["sessions"].push_back(json{{"id", id},
                                     {"pid", GetCurrentProcessId()},
                                     {"process_start", process_start_time(GetCurrentProcess())},
                                     {"flags", flags},
                                     {"dynamic", (flags & kSessionFlagDynamic) != 0},
                                     {"authn_service", authnService},
                                     {"auth_identity", authIdentity != nullptr},
                                     {"record", record}});
    // The handle is a fixed base plus the id, so a handle only means something within the process
    // that opened it.
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x5F000000u + id));
    g_sessions[handle] = LocalSession{id};
    *engineHandle = handle;
    return 0;
  });
}

// Ending the session drops the objects of a dynamic one and its open enumerations; batches already
// returned stay until FwpmFreeMemory0.
DWORD WINAPI FwpmEngineClose0(HANDLE engineHandle) {
  return engine_call("FwpmEngineClose0", [&](json& state) -> DWORD {
    LocalSession* s = session_of(engineHandle);
    if (s == nullptr) return ERROR_INVALID_HANDLE;
    end_session(state, s->id);
    std::erase_if(g_enums, [&](const auto& e) { return e.second.engine == engineHandle; });
    g_sessions.erase(engineHandle);
    return 0;
  });
}

// One transaction per session at a time; a second begin answers kTxnInProgress.
DWORD WINAPI FwpmTransactionBegin0(HANDLE engineHandle, UINT32 flags) {
  return engine_call("FwpmTransactionBegin0", [&](json& state) -> DWORD {
    LocalSession* s = session_of(engineHandle);
    if (s == nullptr) return ERROR_INVALID_HANDLE;
    if (s->in_transaction) return kTxnInProgress;
    s->in_transaction = true;
    s->read_only = (flags & kTxnReadOnly) != 0;
    // The flags are also kept in the session record, so a test can see them in the state.
    if (json* entry = find_by(state["sessions"], "id", s->id)) (*entry)["txn_flags"] = flags;
    return 0;
  });
}

// Pending objects already carry their session, set in add_object, so committing only appends them
// in the order they were added.
DWORD WINAPI FwpmTransactionCommit0(HANDLE engineHandle) {
  return engine_call("FwpmTransactionCommit0", [&](json& state) -> DWORD {
    LocalSession* s = session_of(engineHandle);
    if (s == nullptr) return ERROR_INVALID_HANDLE;
    if (!s->in_transaction) return kNoTxnInProgress;
    for (auto& p : s->pending)
      state[p.kind].push_back(std::move(p.object));
    s->pending.clear();
    s->in_transaction = false;
    return 0;
  });
}

// Nothing pending was ever written to the state, so dropping the list is all an abort needs.
DWORD WINAPI FwpmTransactionAbort0(HANDLE engineHandle) {
  return engine_call("FwpmTransactionAbort0", [&](json&) -> DWORD {
    LocalSession* s = session_of(engineHandle);
    if (s == nullptr) return ERROR_INVALID_HANDLE;
    if (!s->in_transaction) return kNoTxnInProgress;
    s->pending.clear();
    s->in_transaction = false;
    return 0;
  });
}

// The description may be null, but the name may not.
DWORD WINAPI FwpmProviderAdd0(HANDLE engineHandle, const FWPM_PROVIDER0* provider, PSECURITY_DESCRIPTOR sd) {
  return engine_call("FwpmProviderAdd0", [&](json& state) -> DWORD {
    LocalSession* s = session_of(engineHandle);
    if (s == nullptr) return ERROR_INVALID_HANDLE;
    if (provider == nullptr) return kNullPointer;
    if (provider->displayData.name == nullptr) return kNullDisplayName;
    std::string key = guid_text(provider->providerKey);
    // Checked against both live providers and this session's pending ones, so a key cannot be
    // added twice within one transaction either.
    if (exists(state, *s, "providers", key)) return kAlreadyExists;
    return add_object(state, *s, "providers",
                      json{{"key", key},
                           {"name", utf8(provider->displayData.name)},
                           {"description", text_or_null(provider->displayData.description)},
                           {"flags", provider->flags},
                           {"provider_data_size", provider->providerData.size},
                           {"service_name", text_or_null(provider->serviceName)},
                           {"security_descriptor", sd != nullptr}});
  });
}

// Sublayers are checked in the same order as providers: handle, pointer, name, then duplicate key.
DWORD WINAPI FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* subLayer, PSECURITY_DESCRIPTOR sd) {
  return engine_call("FwpmSubLayerAdd0", [&](json& state) -> DWORD {
    LocalSession* s = session_of(engineHandle);
    if (s == nullptr) return ERROR_INVALID_HANDLE;
    if (subLayer == nullptr) return kNullPointer;
    if (subLayer->displayData.name == nullptr) return kNullDisplayName;
    std::string key = guid_text(subLayer->subLayerKey);
    if (exists(state, *s, "sublayers", key)) return kAlreadyExists;
    json provider = nullptr;
    // A provider is optional, but one that is named must exist live or be pending in this session.
    if (subLayer->providerKey) {
      provider = guid_text(*subLayer->providerKey);
      if (!exists(state, *s, "providers", provider)) return kProviderNotFound;
    }
    return add_object(state, *s, "sublayers",
                      json{{"key", key},
                           {"name", utf8(subLayer->displayData.name)},
                           {"description", text_or_null(subLayer->displayData.description)},
                           {"flags", documented_flags(*subLayer)},
                           {"provider", provider},
                           {"provider_data_size", subLayer->providerData.size},
                           {"weight", subLayer->weight},
                           {"security_descriptor", sd != nullptr}});
  });
}

// The checks run in this order: handle, pointer, name, layer, provider, sublayer, action, weight,
// conditions, then key; the first refusal is what the caller gets.
DWORD WINAPI FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR sd,
                            UINT64* id) {
  return engine_call("FwpmFilterAdd0", [&](json& state) -> DWORD {
    LocalSession* s = session_of(engineHandle);
    if (s == nullptr) return ERROR_INVALID_HANDLE;
    if (filter == nullptr) return kNullPointer;
    if (filter->displayData.name == nullptr) return kNullDisplayName;
    const std::optional<bool> v6 = layer_is_v6(filter->layerKey);
    if (!v6) return kLayerNotFound;
    json provider = nullptr;
    if (filter->providerKey) {
      provider = guid_text(*filter->providerKey);
      if (!exists(state, *s, "providers", provider)) return kProviderNotFound;
    }
    std::string sublayer = guid_text(filter->subLayerKey);
    // A zero sublayer key is accepted without a lookup and stored as the zero key's text.
    if (!is_zero(filter->subLayerKey) && !exists(state, *s, "sublayers", sublayer)) return kSublayerNotFound;
    if (filter->action.type != FWP_ACTION_BLOCK && filter->action.type != FWP_ACTION_PERMIT)
      return kInvalidActionType;
    // Every weight type is recorded under its name, but only these three are accepted; any other
    // answers kInvalidWeight.
    json weight{{"type", type_name(filter->weight.type) ? type_name(filter->weight.type) : "?"}};
    switch (filter->weight.type) {
      case FWP_EMPTY:
        weight["value"] = nullptr;
        break;
      case FWP_UINT8:
        weight["value"] = filter->weight.uint8;
        break;
      case FWP_UINT64:
        if (filter->weight.uint64 == nullptr) return kNullPointer;
        weight["value"] = *filter->weight.uint64;
        break;
      default:
        return kInvalidWeight;
    }
    // With no conditions the array pointer may be null.
    if (filter->numFilterConditions > 0 && filter->filterCondition == nullptr) return kNullPointer;
    json conditions = json::array();
    for (UINT32 i = 0; i < filter->numFilterConditions; ++i) {
      if (DWORD refused = check_condition(filter->filterCondition[i], *v6); refused != 0) return refused;
      conditions.push_back(condition_json(filter->filterCondition[i]));
    }

    // The id is used up here, so a later refusal of this add, by a duplicate key or a read-only
    // transaction, still advances the counter.
    std::uint64_t filter_id = state["next_filter_id"];
    state["next_filter_id"] = filter_id + 1;
    GUID key = filter->filterKey;
    // A zero key is replaced with one built from the id.
    if (is_zero(key)) {
      // Engine-assigned keys: recognisable, and unique with the id.
      key = guid_from_text("4b4f4c56-0000-4000-8000-000000000000");
      // The id's eight bytes, most significant first, fill Data4. For example, id 70001 (0x11171)
      // gives Data4 = 00 00 00 00 00 01 11 71.
      for (int i = 0; i < 8; ++i)
        key.Data4[i] = static_cast<unsigned char>(filter_id >> (8 * (7 - i)));
    } else if (exists(state, *s, "filters", guid_text(key))) {
      return kAlreadyExists;
    }
    const char* action = filter->action.type == FWP_ACTION_BLOCK ? "FWP_ACTION_BLOCK" : "FWP_ACTION_PERMIT";
    DWORD status = add_object(state, *s, "filters",
                              json{{"id", filter_id},
                                   {"key", guid_text(key)},
                                   {"name", utf8(filter->displayData.name)},
                                   {"description", text_or_null(filter->displayData.description)},
                                   {"flags", filter->flags},
                                   {"provider", provider},
                                   {"provider_data_size", filter->providerData.size},
                                   {"layer", guid_text(filter->layerKey)},
                                   {"sublayer", sublayer},
                                   {"weight", weight},
                                   {"action", action},
                                   {"conditions", conditions},
                                   {"raw_context", filter->rawContext},
                                   {"security_descriptor", sd != nullptr}});
    // The id is reported even when the add is only pending in a transaction.
    if (status == 0 && id != nullptr) *id = filter_id;
    return status;
  });
}

// The template is recorded for tests to read; matching uses only its provider, layer and action
// mask.
DWORD WINAPI FwpmFilterCreateEnumHandle0(HANDLE engineHandle, const FWPM_FILTER_ENUM_TEMPLATE0* enumTemplate,
                                         HANDLE* enumHandle) {
  return engine_call("FwpmFilterCreateEnumHandle0", [&](json& state) -> DWORD {
    // Only this process's engine handles are accepted.
    if (session_of(engineHandle) == nullptr) return ERROR_INVALID_HANDLE;
    if (enumHandle == nullptr) return ERROR_INVALID_PARAMETER;
    json recorded = nullptr;
    if (enumTemplate)
      recorded =
          json{{"provider", enumTemplate->providerKey ? json(guid_text(*enumTemplate->providerKey)) : json()},
               {"layer", guid_text(enumTemplate->layerKey)},
               {"enum_type", static_cast<int>(enumTemplate->enumType)},
               {"flags", enumTemplate->flags},
               {"provider_context_template", enumTemplate->providerContextTemplate != nullptr},
               {"conditions", enumTemplate->numFilterConditions},
               {"action_mask", enumTemplate->actionMask},
               {"callout", enumTemplate->calloutKey != nullptr}};
    // Replaced by each call, and null when no template was given.
    state["last_enum_template"] = recorded;
    EnumCursor cursor{engineHandle, {}, 0};
    // Only live filters are listed: those pending in a transaction do not appear until commit.
    for (const auto& f : state["filters"]) {
      if (enumTemplate) {
        if (enumTemplate->providerKey && f["provider"] != guid_text(*enumTemplate->providerKey)) continue;
        // A zero layer key matches every layer.
        if (!is_zero(enumTemplate->layerKey) && f["layer"] != guid_text(enumTemplate->layerKey)) continue;
        UINT32 type = f["action"] == "FWP_ACTION_BLOCK" ? FWP_ACTION_BLOCK : FWP_ACTION_PERMIT;
        // For example, an action mask holding only the block bit skips every permit filter.
        if ((type & enumTemplate->actionMask) == 0) continue;
      }
      cursor.ids.push_back(f["id"]);
    }
    // Each handle is a fixed base plus the counter; it is tied to the engine that created it.
    HANDLE handle = reinterpret_cast<HANDLE>(0x6E000000u + g_next_enum++);
    g_enums[handle] = std::move(cursor);
    *enumHandle = handle;
    return 0;
  });
}

// Each call returns at most numEntriesRequested filters from the cursor's position; a call that
// finds none left returns 0 entries and a null array.
DWORD WINAPI FwpmFilterEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                             FWPM_FILTER0*** entries, UINT32* numEntriesReturned) {
  return engine_call("FwpmFilterEnum0", [&](json& state) -> DWORD {
    if (session_of(engineHandle) == nullptr) return ERROR_INVALID_HANDLE;
    auto it = g_enums.find(enumHandle);
    // An enumeration handle passed with another engine's handle is refused.
    if (it == g_enums.end() || it->second.engine != engineHandle) return ERROR_INVALID_HANDLE;
    if (entries == nullptr || numEntriesReturned == nullptr) return ERROR_INVALID_PARAMETER;
    EnumCursor& cursor = it->second;
    auto batch = std::make_unique<Batch>();
    while (cursor.position < cursor.ids.size() && batch->records.size() < numEntriesRequested) {
      std::uint64_t id = cursor.ids[cursor.position++];
      json* f = find_by(state["filters"], "id", id);
      // Filters that vanish are skipped without counting toward the requested number, so a batch
      // can still be full.
      if (f == nullptr) continue;  // deleted since the enumeration began
      auto r = std::make_unique<FilterRecord>();
      r->name = kolva::standin::utf8_to_wide((*f)["name"].get<std::string>());
      r->filter.displayData.name = r->name.data();
      if ((*f)["description"].is_string()) {
        r->description = kolva::standin::utf8_to_wide((*f)["description"].get<std::string>());
        r->filter.displayData.description = r->description.data();
      }
      // The texts are stored in the record before these pointers are taken, so they point into
      // memory that the batch owns.
      r->filter.filterKey = guid_from_text((*f)["key"]);
      r->filter.flags = (*f)["flags"];
      if ((*f)["provider"].is_string()) {
        r->provider = guid_from_text((*f)["provider"]);
        r->filter.providerKey = &r->provider;
      }
      r->filter.layerKey = guid_from_text((*f)["layer"]);
      r->filter.subLayerKey = guid_from_text((*f)["sublayer"]);
      // Only UINT64 weights are given back; any other weight stays zero-initialized, as FWP_EMPTY.
      if ((*f)["weight"]["type"] == "FWP_UINT64") {
        r->weight = (*f)["weight"]["value"];
        r->filter.weight.type = FWP_UINT64;
        r->filter.weight.uint64 = &r->weight;
      }
      for (const auto& c : (*f)["conditions"]) {
        FWPM_FILTER_CONDITION0 cond{};
        cond.fieldKey = guid_from_text(c["field"]);
        // The stored match type is not read back: every returned condition says FWP_MATCH_EQUAL.
        cond.matchType = FWP_MATCH_EQUAL;
        const std::string type = c["type"].is_string() ? c["type"].get<std::string>() : "";
        if (type == "FWP_UINT8") {
          cond.conditionValue.type = FWP_UINT8;
          cond.conditionValue.uint8 = c["value"];
        } else if (type == "FWP_UINT16") {
          cond.conditionValue.type = FWP_UINT16;
          cond.conditionValue.uint16 = c["value"];
        } else if (type == "FWP_UINT32") {
          cond.conditionValue.type = FWP_UINT32;
          cond.conditionValue.uint32 = c["value"];
        } else if (type == "FWP_UINT64" && c["value"].is_number()) {
          r->numbers.push_back(std::make_unique<UINT64>(c["value"].get<std::uint64_t>()));
          cond.conditionValue.type = FWP_UINT64;
          cond.conditionValue.uint64 = r->numbers.back().get();
        } else if (type == "FWP_V4_ADDR_MASK" && c["value"].is_object()) {
          r->masks.push_back(std::make_unique<FWP_V4_ADDR_AND_MASK>(
              FWP_V4_ADDR_AND_MASK{c["value"]["addr"].get<UINT32>(), c["value"]["mask"].get<UINT32>()}));
          cond.conditionValue.type = FWP_V4_ADDR_MASK;
          cond.conditionValue.v4AddrMask = r->masks.back().get();
        }
        r->conditions.push_back(cond);
      }
      r->filter.numFilterConditions = static_cast<UINT32>(r->conditions.size());
      r->filter.filterCondition = r->conditions.empty() ? nullptr : r->conditions.data();
      r->filter.action.type = (*f)["action"] == "FWP_ACTION_BLOCK" ? FWP_ACTION_BLOCK : FWP_ACTION_PERMIT;
      // The id comes from the cursor and is the same one the filter was looked up by.
      r->filter.filterId = id;
      batch->entries.push_back(&r->filter);
      batch->records.push_back(std::move(r));
    }
    *numEntriesReturned = static_cast<UINT32>(batch->entries.size());
    // An empty batch is not kept, so there is nothing to free for it.
    if (batch->entries.empty()) {
      *entries = nullptr;
      return 0;
    }
    *entries = batch->entries.data();
    // The caller frees the batch by passing back this same array pointer.
    g_batches[batch->entries.data()] = std::move(batch);
    return 0;
  });
}

// Runs through engine_call like the others, so it is counted and can be made to fail by a fault
// line, but its status is thrown away.
void WINAPI FwpmFreeMemory0(void** p) {
  engine_call("FwpmFreeMemory0", [&](json&) -> DWORD {
    if (p != nullptr && *p != nullptr) {
      // A pointer that keys no batch erases nothing.
      g_batches.erase(*p);
      *p = nullptr;
    }
    return 0;
  });
}

// The handle must belong to the given engine, as in FwpmFilterEnum0.
DWORD WINAPI FwpmFilterDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle) {
  return engine_call("FwpmFilterDestroyEnumHandle0", [&](json&) -> DWORD {
    if (session_of(engineHandle) == nullptr) return ERROR_INVALID_HANDLE;
    auto it = g_enums.find(enumHandle);
    if (it == g_enums.end() || it->second.engine != engineHandle) return ERROR_INVALID_HANDLE;
    g_enums.erase(it);
    return 0;
  });
}

// Acts at once, even inside a transaction, and any session may delete any filter; a filter pending
// in a transaction cannot be found here.
DWORD WINAPI FwpmFilterDeleteById0(HANDLE engineHandle, UINT64 id) {
  return engine_call("FwpmFilterDeleteById0", [&](json& state) -> DWORD {
    if (session_of(engineHandle) == nullptr) return ERROR_INVALID_HANDLE;
    json& filters = state["filters"];
    for (auto it = filters.begin(); it != filters.end(); ++it) {
      if ((*it)["id"] == id) {
        filters.erase(it);
        return 0;
      }
    }
    return kFilterNotFound;
  });
}

// A sublayer that a filter still names answers kInUse and stays.
DWORD WINAPI FwpmSubLayerDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  return engine_call("FwpmSubLayerDeleteByKey0", [&](json& state) -> DWORD {
    if (session_of(engineHandle) == nullptr) return ERROR_INVALID_HANDLE;
    if (key == nullptr) return kNullPointer;
    std::string k = guid_text(*key);
    json& list = state["sublayers"];
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it)["key"] != k) continue;
      // Checked only when the key matches, so a missing sublayer answers kSublayerNotFound rather
      // than kInUse.
      if (referenced(state, "sublayers", k)) return kInUse;
      list.erase(it);
      return 0;
    }
    return kSublayerNotFound;
  });
}

// A provider that a sublayer or a filter still names answers kInUse and stays.
DWORD WINAPI FwpmProviderDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  return engine_call("FwpmProviderDeleteByKey0", [&](json& state) -> DWORD {
    if (session_of(engineHandle) == nullptr) return ERROR_INVALID_HANDLE;
    if (key == nullptr) return kNullPointer;
    std::string k = guid_text(*key);
    json& list = state["providers"];
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it)["key"] != k) continue;
      if (referenced(state, "providers", k)) return kInUse;
      list.erase(it);
      return 0;
    }
    return kProviderNotFound;
  });
}

// The engine handles and enumerations of this process live only in its memory; DllMain ends their
// sessions in the shared state as the process ends.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = instance;
    // Thread attach and detach calls are not needed, since all state is reached through the locks.
    DisableThreadLibraryCalls(instance);
  } else if (reason == DLL_PROCESS_DETACH) {
    // The process is ending: like the engine, end its sessions now rather than at the next open.
    // Other threads may have died holding the locks, so neither is waited for long.
    std::unique_lock local(g_mutex, std::try_to_lock);
    // If another thread holds the process lock, or no session is open here, the records stay
    // behind; the next process to open the engine sweeps them by pid and start time.
    if (!local.owns_lock() || g_sessions.empty()) return TRUE;
    // Waits at most two seconds for the shared mutex.
    NamedLock shared(2000);
    if (!shared.held()) return TRUE;
    json state = load_state();
    for (const auto& [handle, session] : g_sessions)
      end_session(state, session.id);
    // Cleared so that nothing in this process still refers to sessions that are now gone from the
    // state.
    g_sessions.clear();
    save_state(state);
  }
  return TRUE;
}

}  // extern "C"
