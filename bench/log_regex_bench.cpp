// The log filter's regular expression (LogRegex::search) on messages as long as the service
// makes them (about 1 MiB: the command line logs request paths in full), beside two baselines in
// the same run: a plain substring search over the same bytes, and std::regex (ECMAScript) on a
// 4 KiB message, the largest the old matcher could take without running out of stack.
// The last case is the worst the size cap allows: every state of a near-maximal program live at
// every character.
#include <benchmark/benchmark.h>

#include <regex>
#include <string>

#include "base/log_regex.hpp"

namespace {

const std::string& message(std::size_t size) {
  static std::string text;
  if (text.size() != size) {
    text.clear();
    while (text.size() < size)
      text += "[pipe_server] command: TunUp { xray_config_path: \"C:\\\\a\\\\b\" } ";
    text.resize(size);
  }
  return text;
}

void run_log_regex(benchmark::State& state, const char* pattern, std::size_t size) {
  const auto regex = kolva::LogRegex::compile(pattern);
  if (!regex) {
    state.SkipWithError(regex.error().c_str());
    return;
  }
  const std::string& text = message(size);
  for (auto _ : state)
    benchmark::DoNotOptimize(regex->search(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_SubstringBaseline_1MiB(benchmark::State& state) {
  const std::string& text = message(1 << 20);
  for (auto _ : state)
    benchmark::DoNotOptimize(text.find("tun_up"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void BM_LogRegex_Literal_1MiB(benchmark::State& state) {
  run_log_regex(state, "tun_up", 1 << 20);
}
void BM_LogRegex_DotStarX_1MiB(benchmark::State& state) {
  run_log_regex(state, ".*Q", 1 << 20);
}
void BM_LogRegex_CommandBrace_1MiB(benchmark::State& state) {
  run_log_regex(state, "command.*\\}x", 1 << 20);
}
void BM_LogRegex_Anchored_1MiB(benchmark::State& state) {
  run_log_regex(state, "^\\[service\\]", 1 << 20);
}
void BM_LogRegex_DotStarX_4KiB(benchmark::State& state) {
  run_log_regex(state, ".*Q", 4096);
}
void BM_StdRegex_DotStarX_4KiB(benchmark::State& state) {
  const std::regex regex(".*Q");
  const std::string& text = message(4096);
  for (auto _ : state)
    benchmark::DoNotOptimize(std::regex_search(text, regex));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void BM_LogRegex_WorstCase_64KiB(benchmark::State& state) {
  run_log_regex(state, "(?s).{9990}Q", 1 << 16);
}

BENCHMARK(BM_SubstringBaseline_1MiB);
BENCHMARK(BM_LogRegex_Literal_1MiB);
BENCHMARK(BM_LogRegex_DotStarX_1MiB);
BENCHMARK(BM_LogRegex_CommandBrace_1MiB);
BENCHMARK(BM_LogRegex_Anchored_1MiB);
BENCHMARK(BM_LogRegex_DotStarX_4KiB);
BENCHMARK(BM_StdRegex_DotStarX_4KiB);
BENCHMARK(BM_LogRegex_WorstCase_64KiB)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
