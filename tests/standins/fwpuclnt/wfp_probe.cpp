// A second client of the filtering engine for the Wine tests, loading fwpuclnt.dll the way the
// service does (from its own folder).
//   wfp_probe open-close        opens a plain session and closes it (the engine then notices
//                               sessions whose process has ended); prints the two statuses
//   wfp_probe hold              opens a dynamic session, adds a provider, a sublayer and one
//                               block filter of its own, prints "held" and waits until killed
//   wfp_probe condition FIELD TYPE VALUE [MASK]
//                               adds, in a dynamic session, a block filter on ALE_AUTH_CONNECT_V4
//                               with one condition: the field's GUID, the type (uint8, uint16,
//                               uint32, uint64 or v4mask) and the value; prints the status
#include <windows.h>
#include <winsock2.h>
// winsock2 and windows first: the filtering headers rely on their types.
#include <fwpmu.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr UINT32 kSessionFlagDynamic = 1;

// Keys of the probe's own objects, apart from the service's.
constexpr GUID kProbeProvider{0x0b0e0000, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
constexpr GUID kProbeSublayer{0x0b0e0001, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
constexpr GUID kConnectV4{0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};

DWORD open_engine(UINT32 flags, HANDLE* engine) {
  FWPM_SESSION0 session{};
  session.flags = flags;
  return FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, engine);
}

int open_close() {
  HANDLE engine = nullptr;
  DWORD open = open_engine(0, &engine);
  DWORD close = open == 0 ? FwpmEngineClose0(engine) : 0;
  std::printf("open 0x%08lX close 0x%08lX\n", static_cast<unsigned long>(open),
              static_cast<unsigned long>(close));
  if (open == 0 && close == 0) return 0;
  std::fprintf(stderr, "wfp_probe: the engine refused to open or close a session\n");
  return 1;
}

int hold() {
  HANDLE engine = nullptr;
  if (DWORD s = open_engine(kSessionFlagDynamic, &engine); s != 0) {
    std::printf("open 0x%08lX\n", static_cast<unsigned long>(s));
    std::fprintf(stderr, "wfp_probe: the engine refused to open a dynamic session\n");
    return 1;
  }
  wchar_t name[] = L"probe";
  GUID provider_key = kProbeProvider;
  FWPM_PROVIDER0 provider{};
  provider.providerKey = kProbeProvider;
  provider.displayData.name = name;
  FWPM_SUBLAYER0 sublayer{};
  sublayer.subLayerKey = kProbeSublayer;
  sublayer.displayData.name = name;
  sublayer.providerKey = &provider_key;
  FWPM_FILTER0 filter{};
  filter.displayData.name = name;
  filter.providerKey = &provider_key;
  filter.layerKey = kConnectV4;
  filter.subLayerKey = kProbeSublayer;
  filter.action.type = FWP_ACTION_BLOCK;
  DWORD s1 = FwpmProviderAdd0(engine, &provider, nullptr);
  DWORD s2 = FwpmSubLayerAdd0(engine, &sublayer, nullptr);
  DWORD s3 = FwpmFilterAdd0(engine, &filter, nullptr, nullptr);
  if (s1 != 0 || s2 != 0 || s3 != 0) {
    std::printf("add 0x%08lX 0x%08lX 0x%08lX\n", static_cast<unsigned long>(s1),
                static_cast<unsigned long>(s2), static_cast<unsigned long>(s3));
    std::fprintf(stderr, "wfp_probe: the engine refused the provider, sublayer or filter\n");
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  for (;;)
    Sleep(1000);
}

bool parse_guid(const char* text, GUID& g) {
  unsigned long d1 = 0;
  unsigned d2 = 0, d3 = 0, b[8] = {};
  if (std::sscanf(text, "%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                  &b[4], &b[5], &b[6], &b[7]) != 11)
    return false;
  g.Data1 = d1;
  g.Data2 = static_cast<unsigned short>(d2);
  g.Data3 = static_cast<unsigned short>(d3);
  for (int i = 0; i < 8; ++i)
    g.Data4[i] = static_cast<unsigned char>(b[i]);
  return true;
}

int condition(const char* field, const char* type, const char* value, const char* mask) {
  FWPM_FILTER_CONDITION0 c{};
  if (!parse_guid(field, c.fieldKey)) {
    std::fprintf(stderr, "wfp_probe: not a GUID: %s\n", field);
    return 2;
  }
  c.matchType = FWP_MATCH_EQUAL;
  const unsigned long long number = std::strtoull(value, nullptr, 0);
  UINT64 wide = number;
  FWP_V4_ADDR_AND_MASK addr_mask{static_cast<UINT32>(number),
                                 static_cast<UINT32>(std::strtoull(mask ? mask : "0", nullptr, 0))};
  if (std::strcmp(type, "uint8") == 0) {
    c.conditionValue.type = FWP_UINT8;
    c.conditionValue.uint8 = static_cast<UINT8>(number);
  } else if (std::strcmp(type, "uint16") == 0) {
    c.conditionValue.type = FWP_UINT16;
    c.conditionValue.uint16 = static_cast<UINT16>(number);
  } else if (std::strcmp(type, "uint32") == 0) {
    c.conditionValue.type = FWP_UINT32;
    c.conditionValue.uint32 = static_cast<UINT32>(number);
  } else if (std::strcmp(type, "uint64") == 0) {
    c.conditionValue.type = FWP_UINT64;
    c.conditionValue.uint64 = &wide;
  } else if (std::strcmp(type, "v4mask") == 0) {
    c.conditionValue.type = FWP_V4_ADDR_MASK;
    c.conditionValue.v4AddrMask = &addr_mask;
  } else {
    std::fprintf(stderr, "wfp_probe: unknown condition type %s (uint8, uint16, uint32, uint64 or v4mask)\n",
                 type);
    return 2;
  }
  HANDLE engine = nullptr;
  if (DWORD s = open_engine(kSessionFlagDynamic, &engine); s != 0) {
    std::printf("open 0x%08lX\n", static_cast<unsigned long>(s));
    std::fprintf(stderr, "wfp_probe: the engine refused to open a dynamic session\n");
    return 1;
  }
  wchar_t name[] = L"probe condition";
  FWPM_FILTER0 filter{};
  filter.displayData.name = name;
  filter.layerKey = kConnectV4;
  filter.numFilterConditions = 1;
  filter.filterCondition = &c;
  filter.action.type = FWP_ACTION_BLOCK;
  DWORD status = FwpmFilterAdd0(engine, &filter, nullptr, nullptr);
  FwpmEngineClose0(engine);
  std::printf("status 0x%08lX\n", static_cast<unsigned long>(status));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "open-close") == 0) return open_close();
  if (argc == 2 && std::strcmp(argv[1], "hold") == 0) return hold();
  if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "condition") == 0)
    return condition(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : nullptr);
  std::fprintf(stderr, "wfp_probe: usage: wfp_probe open-close | hold | condition FIELD TYPE VALUE [MASK]\n");
  return 2;
}
