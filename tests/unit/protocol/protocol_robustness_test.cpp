// Random damage to valid requests: every mutated payload must yield a command or a message,
// never a crash, a hang or a read past the payload (run under the sanitizers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.hpp"
#include "protocol/helper_command.hpp"
#include "protocol/validation.hpp"

namespace kolva {
namespace {

const std::vector<std::string> valid_requests = {
    R"({"op":"Ping"})",
    R"(["Ping"])",
    R"({"op":"TunUp","adapter_name":"kolva","gateway":"10.0.0.2/24","dns":["1.1.1.1","2001:db8::53"],)"
    R"("xray_config_path":"C:\\k\\c.json","xray_exe_path":"C:\\k\\xray.exe","extra":[1,-2.5e3,{"n":null}]})",
    R"({"adapter_name":"wg0","op":"TunDown"})",
    R"(["KillswitchEnable",["192.0.2.1","::1"],"kolva",443])",
    R"({"op":"KillswitchEnable","server_ips":[],"adapter_name":"a","server_port":65535,"x":"\u0416\uD83D\uDE00"})",
    "{\"op\":\"InstallService\",\n \"exe_path\":\"C:\\\\\xd0\x9f\\\\k.exe\"}\r\n",
    R"(["TunUp","a","fe80::2/64",[],"c","e"])",
};

// Bytes that steer the reader into its less common paths.
constexpr std::string_view interesting = "{}[],:\"\\u0123456789-+.eE tfn\n\x01\x7f\xc0\xed\xf4\xff";

std::string mutate(std::string payload, std::mt19937& rng) {
  auto pick = [&](std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound)(rng); };
  const int steps = 1 + static_cast<int>(pick(3));
  for (int step = 0; step < steps; ++step) {
    const std::size_t at = payload.empty() ? 0 : pick(payload.size() - 1);
    switch (pick(6)) {
      case 0:  // flip one bit
        if (!payload.empty()) payload[at] = static_cast<char>(payload[at] ^ (1 << pick(7)));
        break;
      case 1:  // replace a byte
        if (!payload.empty()) payload[at] = interesting[pick(interesting.size() - 1)];
        break;
      case 2:  // truncate
        payload.resize(at);
        break;
      case 3:  // insert
        payload.insert(payload.begin() + static_cast<std::ptrdiff_t>(at),
                       interesting[pick(interesting.size() - 1)]);
        break;
      case 4: {  // duplicate a slice
        const std::size_t length = pick(payload.size() - at);
        payload.insert(at, payload.substr(at, length));
        break;
      }
      case 5:  // delete a byte
        if (!payload.empty()) payload.erase(at, 1);
        break;
      default:  // open many levels
        payload.insert(at, std::string(100 + pick(60), pick(1) ? '[' : '{'));
        break;
    }
  }
  return payload;
}

// The position suffix, when there is one, names a place inside the payload.
void expect_sane_position(std::string_view payload, const std::string& message) {
  const std::size_t at = message.rfind(" at line ");
  if (at == std::string::npos) return;
  unsigned long line = 0;
  unsigned long column = 0;
  ASSERT_EQ(std::sscanf(message.c_str() + at, " at line %lu column %lu", &line, &column), 2) << message;
  const auto lines = 1 + static_cast<unsigned long>(std::count(payload.begin(), payload.end(), '\n'));
  EXPECT_GE(line, 1u) << message;
  EXPECT_LE(line, lines) << message;
  EXPECT_LE(column, payload.size()) << message;
}

TEST(ProtocolRobustness, MutatedRequestsYieldACommandOrAMessage) {
  std::mt19937 rng(20240611);
  int commands = 0;
  int refusals = 0;
  for (int round = 0; round < 6000; ++round) {
    const std::string mutated = mutate(valid_requests[round % valid_requests.size()], rng);
    // An exactly sized heap copy, so that the sanitizer sees any read past the payload.
    auto bytes = std::make_unique<char[]>(mutated.size() + (mutated.empty() ? 1 : 0));
    std::copy(mutated.begin(), mutated.end(), bytes.get());
    const std::string_view payload(bytes.get(), mutated.size());

    const auto command = deserialize_helper_command(payload);
    const auto document = parse_json_document(payload);
    if (command) {
      ++commands;
      // What the pipe accepts is a well-formed document.
      EXPECT_TRUE(document.has_value()) << mutated;
      EXPECT_FALSE(debug_form(*command).empty());
      (void)validate_command(*command);
    } else {
      ++refusals;
      EXPECT_FALSE(command.error().empty()) << mutated;
      expect_sane_position(payload, command.error());
      const auto answer =
          serialize_helper_response({.ok = false, .error = "JSON parse error: " + command.error()});
      EXPECT_TRUE(answer.has_value());
    }
    if (!document) {
      expect_sane_position(payload, document.error());
      EXPECT_FALSE(command.has_value()) << mutated;
    }
  }
  // Both outcomes occur, so the mutations neither break everything nor nothing.
  EXPECT_GT(commands, 100);
  EXPECT_GT(refusals, 1000);
}

}  // namespace
}  // namespace kolva
