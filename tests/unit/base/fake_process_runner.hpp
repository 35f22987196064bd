// A process runner that answers from a script of outcomes and records what it was asked to run.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "base/process_runner.hpp"

namespace kolva::testing {

class FakeProcessRunner final : public ProcessRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> arguments;
  };
  std::vector<Call> calls;
  // One outcome per run, in order; an empty queue answers exit code 0 with no output.
  std::deque<std::expected<ProcessOutput, std::string>> outcomes;

  std::expected<ProcessOutput, std::string> run(std::string_view program,
                                                const std::vector<std::string>& arguments) override {
    calls.push_back({std::string(program), arguments});
    if (outcomes.empty()) return ProcessOutput{};
    auto next = outcomes.front();
    outcomes.pop_front();
    return next;
  }
};

}  // namespace kolva::testing
