// The two documents of the command pipe: the request HelperCommand and the answer HelperResponse.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kolva {

struct TunUp {
  std::string adapter_name;
  std::string gateway;
  std::vector<std::string> dns;
  std::string xray_config_path;
  std::string xray_exe_path;
  bool operator==(const TunUp&) const = default;
};
struct TunDown {
  std::string adapter_name;
  bool operator==(const TunDown&) const = default;
};
struct InstallService {
  std::string exe_path;
  bool operator==(const InstallService&) const = default;
};
struct KillswitchEnable {
  std::vector<std::string> server_ips;
  std::string adapter_name;
  std::uint16_t server_port = 0;
  bool operator==(const KillswitchEnable&) const = default;
};
struct KillswitchDisable {
  bool operator==(const KillswitchDisable&) const = default;
};
struct ForceWfpFlush {
  bool operator==(const ForceWfpFlush&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};

// Variant order is the declaration order of the protocol.
using HelperCommand =
    std::variant<TunUp, TunDown, InstallService, KillswitchEnable, KillswitchDisable, ForceWfpFlush, Ping>;

struct HelperResponse {
  bool ok = false;
  std::optional<std::string> error;
  // Compact JSON text, written into the answer as it stands: no blanks, and an object's members
  // in ascending byte order of their keys, as nlohmann::json's dump() writes them. No command of
  // the service fills it.
  std::optional<std::string> data;
};

// Reads one request payload; on failure, the reader's message (sent as "JSON parse error: {}").
std::expected<HelperCommand, std::string> deserialize_helper_command(std::string_view payload);

// One line for the log, as received.
std::string debug_form(const HelperCommand& command);

// Compact JSON: "ok", then "error" and "data" when present.
std::expected<std::string, std::string> serialize_helper_response(const HelperResponse& response);

}  // namespace kolva
