// deserialize_helper_command on a 1 MiB TunUp request, most of it one large member that the
// command does not use, beside nlohmann::json::parse of the same bytes. The member stands once
// after the tag (read and skipped) and once before it (held until the tag is known); a third
// request has its non-ASCII letters as raw UTF-8, which the reader checks byte by byte.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "protocol/helper_command.hpp"

namespace {

constexpr std::size_t payload_size = 1 << 20;

// A list of server records with strings (some escaped), integers, floats, booleans and nesting;
// with `raw_utf8` the non-ASCII letters stand as UTF-8 bytes rather than as escapes.
std::string large_member(bool raw_utf8 = false) {
  std::string member = R"("servers":[)";
  for (int i = 0; member.size() < payload_size - 400; ++i) {
    if (i > 0) member += ',';
    member.append(R"({"id":)").append(std::to_string(i * 7919));
    member.append(R"(,"name":"server-)").append(std::to_string(i)).append(R"(.example")");
    member.append(R"(,"weight":0.)").append(std::to_string(i % 1000)).append("e-1");
    member.append(R"(,"enabled":)").append(i % 3 == 0 ? "true" : "false");
    if (raw_utf8) {
      // The C++ escapes below put raw UTF-8 bytes into the JSON text.
      member.append(
          ",\"tags\":[\"edge\",\"\u00e9t\u00e9\",null],"
          "\"note\":\"\u0441\u0442\u0440\u043e\u043a\u0430 \\\"\u043e\u0434\u0438\u043d\\\"\\n\u0416 \u20ac "
          "\U0001F600\"");
    } else {
      member.append(R"(,"tags":["edge","\u00e9t\u00e9",null],"note":"line \"one\"\nline two \u0416")");
    }
    member.append(R"(,"ports":[443,8443,-1]})");
  }
  member += ']';
  return member;
}

const std::string tun_up_fields =
    R"("adapter_name":"kolva","gateway":"10.0.0.2/24","dns":["1.1.1.1","8.8.8.8"],)"
    R"("xray_config_path":"C:\\ProgramData\\Kolva\\config.json","xray_exe_path":"C:\\Program Files\\Kolva\\xray.exe")";

const std::string& member_after_tag() {
  static const std::string payload =
      std::string(R"({"op":"TunUp",)").append(tun_up_fields).append(",").append(large_member()).append("}");
  return payload;
}

const std::string& raw_utf8_member_after_tag() {
  static const std::string payload = std::string(R"({"op":"TunUp",)")
                                         .append(tun_up_fields)
                                         .append(",")
                                         .append(large_member(true))
                                         .append("}");
  return payload;
}

const std::string& member_before_tag() {
  static const std::string payload =
      std::string("{").append(large_member()).append(R"(,"op":"TunUp",)").append(tun_up_fields).append("}");
  return payload;
}

void run_ours(benchmark::State& state, const std::string& payload) {
  for (auto _ : state) {
    auto command = kolva::deserialize_helper_command(payload);
    if (!command) state.SkipWithError(command.error().c_str());
    benchmark::DoNotOptimize(command);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void run_nlohmann(benchmark::State& state, const std::string& payload) {
  for (auto _ : state) {
    auto document = nlohmann::json::parse(payload);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void BM_deserialize_helper_command_member_after_tag(benchmark::State& state) {
  run_ours(state, member_after_tag());
}
void BM_nlohmann_parse_member_after_tag(benchmark::State& state) {
  run_nlohmann(state, member_after_tag());
}
void BM_deserialize_helper_command_member_before_tag(benchmark::State& state) {
  run_ours(state, member_before_tag());
}
void BM_nlohmann_parse_member_before_tag(benchmark::State& state) {
  run_nlohmann(state, member_before_tag());
}

void BM_deserialize_helper_command_raw_utf8_member_after_tag(benchmark::State& state) {
  run_ours(state, raw_utf8_member_after_tag());
}
void BM_nlohmann_parse_raw_utf8_member_after_tag(benchmark::State& state) {
  run_nlohmann(state, raw_utf8_member_after_tag());
}

BENCHMARK(BM_deserialize_helper_command_member_after_tag)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nlohmann_parse_member_after_tag)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_deserialize_helper_command_member_before_tag)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nlohmann_parse_member_before_tag)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_deserialize_helper_command_raw_utf8_member_after_tag)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nlohmann_parse_raw_utf8_member_after_tag)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
