// A second client of the filtering engine for the Wine tests, loading fwpuclnt.dll the way the
// service does (from its own folder).
//   wfp_probe open-close        opens a plain session and closes it (the engine then notices
//                               sessions whose process has ended); prints the two statuses
//   wfp_probe hold              opens a dynamic session, adds a provider, a sublayer and one
//                               block filter of its own, prints "held" and waits until killed
#include <windows.h>
#include <winsock2.h>
// winsock2 and windows first: the filtering headers rely on their types.
#include <fwpmu.h>

#include <cstdio>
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
  return open == 0 && close == 0 ? 0 : 1;
}

int hold() {
  HANDLE engine = nullptr;
  if (DWORD s = open_engine(kSessionFlagDynamic, &engine); s != 0) {
    std::printf("open 0x%08lX\n", static_cast<unsigned long>(s));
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
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  for (;;)
    Sleep(1000);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "open-close") == 0) return open_close();
  if (argc == 2 && std::strcmp(argv[1], "hold") == 0) return hold();
  std::fprintf(stderr, "usage: wfp_probe open-close | hold\n");
  return 2;
}
