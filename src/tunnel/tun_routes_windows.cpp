/*
 * Supplies the Windows HostResolver returned by system_host_resolver, built on GetAddrInfoW.
 * lookup starts Winsock once per process, converts the UTF-8 name to UTF-16, and copies each IPv4
 * and IPv6 result into the module's address types, while a scoped owner frees the result list.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "base/os_error.hpp"
#include "base/unique_handle.hpp"
#include "base/utf8_text.hpp"
#include "tunnel/tun_routes.hpp"

namespace kolva {
namespace {

constexpr char kNulInHost[] = "host name contains a NUL character";

// Tells UniqueHandle to free the GetAddrInfoW list with FreeAddrInfoW.
struct AddressListTraits {
  using Handle = ADDRINFOW*;
  static constexpr Handle none = nullptr;
  static bool is_open(Handle list) { return list != nullptr; }
  void close(Handle list) const { FreeAddrInfoW(list); }
};

class SystemHostResolver final : public HostResolver {
 public:
  std::expected<std::vector<IpAddress>, std::string> lookup(std::string_view host) override {
    // The resolver needs Winsock started in the process; it stays started for the process's life.
    static const int startup = [] {
      WSADATA data;
      return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (startup != 0) return std::unexpected(os_error_text(static_cast<std::uint32_t>(startup)));
    // A NUL would end the wide C string early and silently shorten the name, so the name is
    // rejected before conversion.
    if (host.find('\0') != std::string_view::npos) return std::unexpected(std::string(kNulInHost));

    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    // SOCK_STREAM gives one entry per address instead of one per socket type; repeated addresses
    // may still appear.
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* first = nullptr;
    const std::wstring name = utf8_to_wide(host);
    if (const INT status = GetAddrInfoW(name.c_str(), nullptr, &hints, &first); status != 0)
      return std::unexpected(os_error_text(static_cast<std::uint32_t>(status)));
    const UniqueHandle<AddressListTraits> owner(first);

    std::vector<IpAddress> found;
    for (const ADDRINFOW* entry = first; entry != nullptr; entry = entry->ai_next) {
      // The length checks guard the casts below, and entries of other families are skipped.
      if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        Ipv4Address v4;
        // sin_addr is in network order, so the bytes copy straight into octet order a.b.c.d.
        std::memcpy(v4.data(), &in->sin_addr, v4.size());
        found.emplace_back(v4);
      } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
        Ipv6Address v6;
        std::memcpy(v6.data(), &in6->sin6_addr, v6.size());
        found.emplace_back(v6);
      }
    }
    return found;
  }
};

}  // namespace

HostResolver& system_host_resolver() {
  // A function-local static gives one resolver for the process, built on first use.
  static SystemHostResolver resolver;
  return resolver;
}

}  // namespace kolva
