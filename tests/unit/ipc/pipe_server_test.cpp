/*
 * Tests the command side of the helper's pipe IPC at three levels: frame_message's length prefix,
 * handle_command's dispatch of each HelperCommand to a CommandHandlers member, and the command
 * server loop. The loop tests drive serve_command_pipe over FakePipes through the PipeServerTest
 * fixture: clients arrive, settle polls whatever is ready, and run_until runs timers until a
 * condition holds. They cover size limits, bad requests, early, silent and slow clients, per-phase
 * deadlines, and throws inside one exchange. The last tests race the server against a stop, both
 * directly with an awaitable operator and through the service's serve_until_stop.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/logger.hpp"
#include "ipc/fake_pipe.hpp"
#include "ipc/pipe_server.hpp"
#include "ipc/pipe_server_fixture.hpp"
#include "protocol/helper_command.hpp"
#include "protocol/validation.hpp"
#include "service/service_host.hpp"
#include "support/log_capture.hpp"

namespace kolva {
namespace {

using testing::CapturedLine;
using ::testing::ElementsAre;
using testing::FakeClient;
using testing::FakePipes;
using testing::framed;
using testing::received;

// Log target of the server loop's own lines; the handler failure lines that handle_command writes
// go under kDispatch instead, as the HandleCommand tests expect.
constexpr std::string_view kLoop = testing::CommandPipe::kLoop;
constexpr std::string_view kDispatch = "kolva_helper_lib::pipe_server";
// Name each FakePipes::Creation record must carry; every instance the server makes is created
// under this one pipe name.
const std::string kPipe{testing::CommandPipe::kName};

// Each int is narrowed to a byte, so hex values and character literals can be mixed in one list,
// e.g. {3, 0, 0, 0, '{'}.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values)
    out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// The prefix is the payload length as four little-endian bytes: 300 is 0x012C, so the frame starts
// 0x2C, 0x01, 0, 0 and holds 4 + 300 = 304 bytes, with capacity equal to size.
TEST(FrameMessage, PrefixesTheLittleEndianLength) {
  EXPECT_EQ(frame_message(""), bytes({0, 0, 0, 0}));
  EXPECT_EQ(frame_message("abc"), bytes({3, 0, 0, 0, 'a', 'b', 'c'}));
  const auto frame = frame_message(std::string(300, 'x'));
  ASSERT_EQ(frame.size(), 304u);
  EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.begin() + 4), bytes({0x2C, 0x01, 0, 0}));
  EXPECT_EQ(frame.back(), 'x');
  EXPECT_EQ(frame.capacity(), 304u);
}

// ---------------------------------------------------------------------------------------------
// handle_command

struct Calls {
  // One string per handler call, in call order, naming the handler and its arguments.
  std::vector<std::string> log;
};

// Every handler records its call in `calls`, which it captures by reference, so `calls` must
// outlive the returned handlers. If `failure` is set, each result-returning handler answers it as
// an error. cleanup_orphaned_wfp returns nothing, so it cannot fail this way.
CommandHandlers recording_handlers(Calls& calls, std::optional<std::string> failure) {
  auto result = [failure]() -> HandlerResult {
    if (failure) return std::unexpected(*failure);
    return {};
  };
  auto join = [](const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items)
      out += (out.empty() ? "" : ",") + item;
    return out;
  };
  return CommandHandlers{
      .tun_up =
          [&calls, result, join](const std::string& adapter, const std::string& gateway,
                                 const std::vector<std::string>& dns, const std::string& config,
                                 const std::string& exe) {
            calls.log.push_back("tun_up " + adapter + " " + gateway + " " + join(dns) + " " + config + " " +
                                exe);
            return result();
          },
      .tun_down =
          [&calls, result](const std::string& adapter) {
            calls.log.push_back("tun_down " + adapter);
            return result();
          },
      .killswitch_enable =
          [&calls, result, join](const std::vector<std::string>& ips, const std::string& adapter,
                                 std::uint16_t port) {
            calls.log.push_back("killswitch_enable " + join(ips) + " " + adapter + " " +
                                std::to_string(port));
            return result();
          },
      .killswitch_disable =
          [&calls, result] {
            calls.log.push_back("killswitch_disable");
            return result();
          },
      .cleanup_orphaned_wfp = [&calls] { calls.log.push_back("cleanup_orphaned_wfp"); },
  };
}

// One command, the call line recording_handlers should log for it, and the error line expected
// when its handler fails with "no".
struct DispatchCase {
  HelperCommand command;
  std::string call;                 // what the handler received, "" when none is called
  std::optional<std::string> line;  // the error line when the handler fails
};

// Only the four commands whose handlers return a result. Each error line ends in "no", which the
// log-escaping test cuts off to reuse the prefix.
std::vector<DispatchCase> dispatch_cases() {
  return {
      {TunUp{"kolva0", "10.0.0.2/24", {"1.1.1.1", "8.8.8.8"}, "C:\\x.json", "C:\\xray.exe"},
       "tun_up kolva0 10.0.0.2/24 1.1.1.1,8.8.8.8 C:\\x.json C:\\xray.exe",
       "[pipe_server] tun_up failed: no"},
      {TunDown{"kolva0"}, "tun_down kolva0", "[pipe_server] tun_down failed: no"},
      {KillswitchEnable{{"203.0.113.5"}, "kolva0", 443}, "killswitch_enable 203.0.113.5 kolva0 443",
       "[pipe_server] killswitch_enable failed: no"},
      {KillswitchDisable{}, "killswitch_disable", "[pipe_server] killswitch_disable failed: no"},
  };
}

// A successful handler yields exactly one call with the fields in declaration order, an ok answer
// with neither error nor data, and no log line at all.
TEST(HandleCommand, PassesFieldsInOrderAndAnswersSuccess) {
  for (const auto& c : dispatch_cases()) {
    Calls calls;
    testing::LogCapture log;
    const auto answer = handle_command(c.command, recording_handlers(calls, std::nullopt));
    EXPECT_TRUE(answer.ok);
    EXPECT_FALSE(answer.error);
    EXPECT_FALSE(answer.data);
    EXPECT_THAT(calls.log, ElementsAre(c.call));
    EXPECT_TRUE(log.lines().empty());
  }
}

// The handler's text becomes the answer's error as it is, and exactly one error line is logged
// under kDispatch.
TEST(HandleCommand, HandlerErrorIsLoggedAndReturnedUnchanged) {
  for (const auto& c : dispatch_cases()) {
    Calls calls;
    testing::LogCapture log;
    const auto answer = handle_command(c.command, recording_handlers(calls, "no"));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, "no");
    EXPECT_FALSE(answer.data);
    EXPECT_THAT(log.lines(), ElementsAre(CapturedLine{LogLevel::error, std::string(kDispatch), *c.line}));
  }
}

// A handler's message often quotes the request (a path, an adapter name), and validation lets
// line separators through: the log line shows them escaped, the answer carries them unchanged.
TEST(HandleCommand, HandlerMessageIsOneLineInTheLogAndUnchangedInTheAnswer) {
  // Holds U+2028, U+2029, CR, LF, U+0085 and ESC, each of which could split or disguise a log
  // line.
  const std::string message = "spawn xray 'C:\\x\u2028[ERROR] forged\u2029\r\n\u0085\x1b'";
  const std::string shown = R"(spawn xray 'C:\x\u{2028}[ERROR] forged\u{2029}\r\n\u{85}\u{1b}')";
  for (const auto& c : dispatch_cases()) {
    Calls calls;
    testing::LogCapture log;
    const auto answer = handle_command(c.command, recording_handlers(calls, message));
    EXPECT_EQ(answer.error, message);
    // Swaps the trailing "no" for the escaped message, e.g. "[pipe_server] tun_down failed: no"
    // becomes "[pipe_server] tun_down failed: " + shown.
    const std::string line = c.line->substr(0, c.line->size() - std::string_view("no").size()) + shown;
    EXPECT_THAT(log.lines(), ElementsAre(CapturedLine{LogLevel::error, std::string(kDispatch), line}));
  }
}

// The handlers are built to fail, but cleanup_orphaned_wfp has no result to fail with, so
// ForceWfpFlush still answers ok after the cleanup call.
TEST(HandleCommand, ForceWfpFlushSucceedsOnceTheCleanupHasRun) {
  Calls calls;
  const auto answer = handle_command(ForceWfpFlush{}, recording_handlers(calls, "ignored"));
  EXPECT_TRUE(answer.ok);
  EXPECT_THAT(calls.log, ElementsAre("cleanup_orphaned_wfp"));
}

// Ping is answered ok by handle_command itself, and InstallService is refused with a fixed error.
// Neither touches a handler or writes a log line.
TEST(HandleCommand, PingAndInstallServiceCallNoHandler) {
  Calls calls;
  testing::LogCapture log;
  const auto handlers = recording_handlers(calls, std::nullopt);
  EXPECT_TRUE(handle_command(Ping{}, handlers).ok);
  const auto refused = handle_command(InstallService{"C:\\anything.exe"}, handlers);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "InstallService must not be sent over the pipe (service is already running)");
  EXPECT_TRUE(calls.log.empty());
  EXPECT_TRUE(log.lines().empty());
}

// Handlers whose every call runs out of memory.
CommandHandlers exhausted_handlers() {
  // Every member throws bad_alloc, including cleanup_orphaned_wfp, so each command's out-of-memory
  // path can be reached.
  return CommandHandlers{
      .tun_up = [](const std::string&, const std::string&, const std::vector<std::string>&,
                   const std::string&, const std::string&) -> HandlerResult { throw std::bad_alloc(); },
      .tun_down = [](const std::string&) -> HandlerResult { throw std::bad_alloc(); },
      .killswitch_enable = [](const std::vector<std::string>&, const std::string&,
                              std::uint16_t) -> HandlerResult { throw std::bad_alloc(); },
      .killswitch_disable = []() -> HandlerResult { throw std::bad_alloc(); },
      .cleanup_orphaned_wfp = [] { throw std::bad_alloc(); },
  };
}

// The error names the handler, not the command: ForceWfpFlush reports "cleanup_orphaned_wfp: out
// of memory". The log line repeats that name before the same text.
TEST(HandleCommand, RunningOutOfMemoryInAHandlerAnswersThatCommandWithAnError) {
  const std::pair<HelperCommand, std::string> cases[] = {
      {TunUp{"kolva0", "10.0.0.2/24", {}, "C:\\x.json", "C:\\xray.exe"}, "tun_up"},
      {TunDown{"kolva0"}, "tun_down"},
      {KillswitchEnable{{"203.0.113.5"}, "kolva0", 443}, "killswitch_enable"},
      {KillswitchDisable{}, "killswitch_disable"},
      {ForceWfpFlush{}, "cleanup_orphaned_wfp"},
  };
  for (const auto& [command, handler] : cases) {
    testing::LogCapture log;
    const auto answer = handle_command(command, exhausted_handlers());
    EXPECT_FALSE(answer.ok) << handler;
    EXPECT_EQ(answer.error, handler + ": out of memory");
    EXPECT_THAT(log.lines(), ElementsAre(CapturedLine{
                                 LogLevel::error, std::string(kDispatch),
                                 "[pipe_server] " + handler + " failed: " + handler + ": out of memory"}));
  }
}

// ---------------------------------------------------------------------------------------------
// The server loop, driven through fake pipe instances.

std::string answer_frame(std::string_view json) {
  // The framed answer as a string, so it compares directly with received(), which turns a client's
  // bytes into a string.
  const auto frame = frame_message(json);
  return {frame.begin(), frame.end()};
}

// Command-pipe loop tests. The fixture starts nothing until start(), and its destructor stops the
// server and checks that no instance is left live.
class CommandServer : public testing::PipeServerTest<testing::CommandPipe> {
 protected:
  // A client sending exactly `sends`. Every other FakeClient setting keeps its default.
  static std::shared_ptr<FakeClient> client(std::vector<std::uint8_t> sends) {
    auto c = std::make_shared<FakeClient>();
    c->sends = std::move(sends);
    return c;
  }
};

// Both clients arrive before any polling, so one settle must serve them in turn. The creations
// show one first instance (flag true), then one more (flag false) after each client is taken, so
// at most two instances live at once.
TEST_F(CommandServer, AnswersAValidRequestAndKeepsAnInstanceReadyForTheNextClient) {
  start();
  EXPECT_THAT(log.lines(), ElementsAre(CapturedLine{LogLevel::info, std::string(kLoop),
                                                    R"([pipe_server] listening on \\.\pipe\kolva-helper)"}));
  auto first = client(framed(R"({"op":"Ping"})"));
  auto second = client(framed(R"({"op":"Ping"})"));
  pipes.arrive(first);
  pipes.arrive(second);
  settle();

  EXPECT_EQ(received(*first), answer_frame(R"({"ok":true})"));
  EXPECT_EQ(received(*second), answer_frame(R"({"ok":true})"));
  EXPECT_TRUE(first->disconnected);
  EXPECT_TRUE(second->disconnected);
  ASSERT_EQ(dispatched.size(), 2u);
  EXPECT_EQ(dispatched[0], HelperCommand{Ping{}});
  EXPECT_THAT(pipes.creations,
              ElementsAre(FakePipes::Creation{kPipe, true}, FakePipes::Creation{kPipe, false},
                          FakePipes::Creation{kPipe, false}));
  EXPECT_EQ(pipes.most_live, 2);
  // The command line logs the request through debug_form, so the expected text is built the same
  // way.
  const std::string command_line = "[pipe_server] command: " + debug_form(Ping{});
  EXPECT_THAT(loop_lines(),
              ElementsAre(std::pair{LogLevel::info,
                                    std::string(R"([pipe_server] listening on \\.\pipe\kolva-helper)")},
                          std::pair{LogLevel::debug, std::string("[pipe_server] client connected")},
                          std::pair{LogLevel::info, command_line},
                          std::pair{LogLevel::debug, std::string("[pipe_server] client connected")},
                          std::pair{LogLevel::info, command_line}));
}

// Little-endian 0x01, 0x00, 0x10, 0x00 is 1 + 16 × 65,536 = 1,048,577, one byte over the 1,048,576
// allowed. Only the four header bytes may count as read, and the 100 payload bytes must be
// discarded.
TEST_F(CommandServer, LengthOverTheLimitIsRefusedWithoutReadingThePayload) {
  start();
  auto sends = bytes({0x01, 0x00, 0x10, 0x00});  // 1,048,577
  sends.insert(sends.end(), 100, 'x');
  auto oversized = client(sends);
  pipes.arrive(oversized);
  settle();

  EXPECT_EQ(received(*oversized), answer_frame(R"({"ok":false,"error":"message too large"})"));
  EXPECT_EQ(oversized->bytes_taken - oversized->bytes_discarded, 4u)
      << "payload bytes were read as a request";
  EXPECT_EQ(oversized->bytes_discarded, 100u);
  EXPECT_TRUE(dispatched.empty());
  EXPECT_TRUE(log.contains(LogLevel::warn, kLoop, "[pipe_server] oversized message (1048577 bytes)"));
}

// A payload of exactly 1,048,576 bytes (the Ping JSON padded with spaces) is read in full, 4 +
// 1,048,576 bytes, with nothing discarded, and it is dispatched.
TEST_F(CommandServer, LengthAtTheLimitIsReadWhole) {
  start();
  std::string payload = R"({"op":"Ping"})";
  payload.resize(1'048'576, ' ');
  auto at_limit = client(framed(payload));
  pipes.arrive(at_limit);
  settle();

  EXPECT_EQ(at_limit->bytes_taken, 4u + 1'048'576u);
  EXPECT_EQ(at_limit->bytes_discarded, 0u);
  EXPECT_EQ(received(*at_limit), answer_frame(R"({"ok":true})"));
  EXPECT_EQ(dispatched.size(), 1u);
}

// The payloads are empty, cut-off JSON, an unknown op, and valid JSON followed by trailing text.
// The expected reason comes from deserialize_helper_command itself, so the test holds whatever
// wording the parser uses.
TEST_F(CommandServer, UnreadableOrInvalidRequestsAreAnsweredWithTheReason) {
  const std::vector<std::string> unreadable = {"", "{not json", R"({"op":"Nope"})", R"({"op":"Ping"} x)"};
  start();
  for (const auto& payload : unreadable) {
    log.clear();
    auto c = client(framed(payload));
    pipes.arrive(c);
    settle();
    const auto reason = deserialize_helper_command(payload);
    ASSERT_FALSE(reason.has_value()) << payload;
    const HelperResponse expected{
        .ok = false, .error = "JSON parse error: " + reason.error(), .data = std::nullopt};
    EXPECT_EQ(received(*c), answer_frame(*serialize_helper_response(expected))) << payload;
    EXPECT_TRUE(log.contains(LogLevel::warn, kLoop, "[pipe_server] JSON parse error: " + reason.error()));
  }

  log.clear();
  // This parses but fails validate_command on the spaces. The log order shows the command is
  // logged before validation, and nothing is dispatched.
  const std::string invalid = R"({"op":"TunDown","adapter_name":"no spaces allowed"})";
  auto command = deserialize_helper_command(invalid);
  ASSERT_TRUE(command.has_value());
  const auto reason = validate_command(*command);
  ASSERT_FALSE(reason.has_value());
  auto c = client(framed(invalid));
  pipes.arrive(c);
  settle();
  const HelperResponse expected{
      .ok = false, .error = "validation error: " + reason.error(), .data = std::nullopt};
  EXPECT_EQ(received(*c), answer_frame(*serialize_helper_response(expected)));
  EXPECT_THAT(loop_lines(),
              ElementsAre(std::pair{LogLevel::debug, std::string("[pipe_server] client connected")},
                          std::pair{LogLevel::info, "[pipe_server] command: " + debug_form(*command)},
                          std::pair{LogLevel::warn, "[pipe_server] validation failed: " + reason.error()}));
  EXPECT_TRUE(dispatched.empty());
}

// `forged` holds a real line break followed by text laid out like a log line header. `shown` is
// how the log must render it, escaped onto the same line.
TEST_F(CommandServer, ClientTextCannotBreakALogLineButTheAnswerKeepsIt) {
  const std::string forged =
      "\n[2026-01-01T00:00:00Z ERROR kolva_helper_lib::tun_ctrl::windows_impl] [tun_ctrl] FORGED";
  const std::string shown =
      R"(\n[2026-01-01T00:00:00Z ERROR kolva_helper_lib::tun_ctrl::windows_impl] [tun_ctrl] FORGED)";
  // In JSON, as in the log line, a line break reads \n.
  const std::string tun_down = R"({"op":"TunDown","adapter_name":"wg)" + shown + R"("})";
  const std::string unknown_op = R"({"op":"Ping)" + shown +
                                 R"(\r\u001b)"
                                 "\xc2\x85"
                                 R"("})";
  struct Case {
    std::string payload;
    std::string answer_error;
    LogLevel level;
    std::string line;
  };
  // The first case fails the 64-character limit, the second fails on '\r', and the third fails to
  // parse. Each answer keeps the raw text while the log escapes it. Lines are matched by prefix
  // because the parse error goes on past "expected one of".
  const Case cases[] = {
      {tun_down, "validation error: adapter_name 'wg" + forged + "' exceeds 64 characters", LogLevel::warn,
       "[pipe_server] validation failed: adapter_name 'wg" + shown + "' exceeds 64 characters"},
      {R"({"op":"TunDown","adapter_name":"wg\r\nFORGED"})",
       "validation error: adapter_name 'wg\r\nFORGED' contains invalid character '\r'", LogLevel::warn,
       R"([pipe_server] validation failed: adapter_name 'wg\r\nFORGED' contains invalid character '\r')"},
      {unknown_op, "JSON parse error: " + deserialize_helper_command(unknown_op).error(), LogLevel::warn,
       "[pipe_server] JSON parse error: unknown variant `Ping" + shown +
           R"(\r\u{1b}\u{85}`, expected one of)"},
  };
  start();
  for (const auto& c : cases) {
    log.clear();
    auto client_pipe = client(framed(c.payload));
    pipes.arrive(client_pipe);
    settle();
    EXPECT_EQ(received(*client_pipe),
              answer_frame(*serialize_helper_response({.ok = false, .error = c.answer_error})));
    EXPECT_TRUE(dispatched.empty());
    bool found = false;
    for (const auto& line : log.lines()) {
      // Every captured line is checked, not just the expected one, so no message anywhere in the
      // exchange contains a raw CR or LF.
      EXPECT_EQ(line.message.find_first_of("\r\n"), std::string::npos) << line.message;
      found = found || (line.level == c.level && line.message.starts_with(c.line));
    }
    EXPECT_TRUE(found) << c.line;
  }
}

// Cases: nothing sent, two of the four length bytes, and the header plus two of ten payload bytes.
// Each ends in early eof, is disconnected without an answer, and does not stop the next client.
TEST_F(CommandServer, ClientThatLeavesEarlyGetsNoAnswerAndTheNextIsServed) {
  struct Case {
    std::vector<std::uint8_t> sends;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{}, "[pipe_server] read length: early eof"},
      {bytes({5, 0}), "[pipe_server] read length: early eof"},
      {bytes({10, 0, 0, 0, '{', '"'}), "[pipe_server] read payload: early eof"},
  };
  start();
  for (const auto& c : cases) {
    log.clear();
    auto leaving = client(c.sends);
    auto next = client(framed(R"({"op":"Ping"})"));
    pipes.arrive(leaving);
    pipes.arrive(next);
    settle();
    EXPECT_TRUE(leaving->received.empty());
    EXPECT_TRUE(leaving->disconnected);
    EXPECT_TRUE(log.contains(LogLevel::debug, kLoop, c.line));
    EXPECT_EQ(received(*next), answer_frame(R"({"ok":true})"));
  }
}

// Timers do not run in settle, so the drop can only happen inside run_until. At least 40 ms must
// pass against the 50 ms request_time, and the second case shows the one deadline also covers the
// payload read.
TEST_F(CommandServer, SilentClientIsDroppedAfterTheRequestTimeAndTheNextIsServed) {
  struct Case {
    std::vector<std::uint8_t> sends;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{}, "[pipe_server] read length: timed out"},
      {bytes({10, 0, 0, 0, '{'}), "[pipe_server] read payload: timed out"},
  };
  limits.request_time = std::chrono::milliseconds(50);
  start();
  for (const auto& c : cases) {
    auto silent = client(c.sends);
    silent->closes_after_sending = false;
    auto next = client(framed(R"({"op":"Ping"})"));
    pipes.arrive(silent);
    pipes.arrive(next);
    settle();
    // After settle the silent client still holds the loop, so the next client has not been
    // answered; clients are served one at a time.
    EXPECT_FALSE(silent->disconnected) << "dropped before its time was up";
    EXPECT_TRUE(next->received.empty());

    const auto began = std::chrono::steady_clock::now();
    run_until([&] { return !next->received.empty(); });
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(40));
    EXPECT_TRUE(silent->received.empty());
    EXPECT_TRUE(silent->disconnected);
    EXPECT_TRUE(log.contains(LogLevel::debug, kLoop, c.line));
    EXPECT_EQ(received(*next), answer_frame(R"({"ok":true})"));
  }
}

// Giving up on a client cancels its reads, but a read whose completion is already on its way
// still succeeds, and a read that completes at once gives the timer no turn to give up.
TEST_F(CommandServer, RequestWhoseLastBytesCompleteAfterItsDeadlineIsDroppedUnanswered) {
  // The last two request bytes come 200 ms after connecting, well past the 50 ms deadline. at_once
  // chooses whether that late read completes immediately or through the queue. In both rounds all
  // bytes are taken, yet the client is dropped unanswered, so only the two Pings are dispatched.
  limits.request_time = std::chrono::milliseconds(50);
  start();
  const auto request = framed(R"({"op":"TunDown","adapter_name":"kolva0"})");
  for (const bool at_once : {false, true}) {
    log.clear();
    auto late = client({request.begin(), request.end() - 2});
    late->late_sends.assign(request.end() - 2, request.end());
    late->late_after = std::chrono::milliseconds(200);
    late->late_at_once = at_once;
    late->closes_after_sending = false;
    auto next = client(framed(R"({"op":"Ping"})"));
    pipes.arrive(late);
    pipes.arrive(next);
    run_until([&] { return !next->received.empty(); });

    EXPECT_EQ(late->bytes_taken, request.size()) << at_once;
    EXPECT_TRUE(late->received.empty()) << at_once;
    EXPECT_TRUE(late->disconnected) << at_once;
    EXPECT_THAT(loop_lines(),
                ElementsAre(std::pair{LogLevel::debug, std::string("[pipe_server] client connected")},
                            std::pair{LogLevel::debug, std::string("[pipe_server] read payload: timed out")},
                            std::pair{LogLevel::debug, std::string("[pipe_server] client connected")},
                            std::pair{LogLevel::info, "[pipe_server] command: " + debug_form(Ping{})}))
        << at_once;
    EXPECT_EQ(received(*next), answer_frame(R"({"ok":true})")) << at_once;
  }
  EXPECT_THAT(dispatched, ElementsAre(HelperCommand{Ping{}}, HelperCommand{Ping{}}));
}

// Reading, logging and checking a request take time after its last byte has come: a deadline
// that passes meanwhile drops the request before it runs. Here the line that logs the command
// takes the time.
TEST_F(CommandServer, RequestWhoseDeadlinePassesWhileItIsCheckedNeverRuns) {
  // The observer sleeps 150 ms when the TunDown command line is logged, so the 50 ms deadline
  // passes after the request is fully read but before dispatch.
  limits.request_time = std::chrono::milliseconds(50);
  std::vector<std::string> lines;
  set_log_observer([&](const LogRecord& record) {
    lines.emplace_back(record.message);
    if (record.message.starts_with("[pipe_server] command: TunDown"))
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
  });
  start();
  auto slow = client(framed(R"({"op":"TunDown","adapter_name":"kolva0"})"));
  slow->closes_after_sending = false;
  auto next = client(framed(R"({"op":"Ping"})"));
  pipes.arrive(slow);
  pipes.arrive(next);
  run_until([&] { return !next->received.empty(); });
  // Cleared once the run is over, so later logging no longer reaches the sleeping observer or the
  // local `lines` it captures.
  set_log_observer({});

  EXPECT_THAT(dispatched, ElementsAre(HelperCommand{Ping{}}));
  EXPECT_TRUE(slow->received.empty());
  EXPECT_TRUE(slow->disconnected);
  EXPECT_EQ(received(*next), answer_frame(R"({"ok":true})"));
  EXPECT_THAT(lines, ::testing::Contains(std::string("[pipe_server] read payload: timed out")));
}

TEST_F(CommandServer, AnswerIsNotDisconnectedBeforeTheClientCloses) {
  // The client keeps its end open after the answer, so the server waits up to answer_time before
  // disconnecting. The extra '!' is discarded (bytes_discarded is 1) and never parsed as a second
  // request.
  limits.answer_time = std::chrono::milliseconds(50);
  start();
  auto slow_reader = client(framed(R"({"op":"Ping"})"));
  slow_reader->closes_after_answer = false;
  slow_reader->sends.push_back('!');  // sent after the request: thrown away, never a request
  auto next = client(framed(R"({"op":"Ping"})"));
  pipes.arrive(slow_reader);
  pipes.arrive(next);
  settle();
  EXPECT_EQ(received(*slow_reader), answer_frame(R"({"ok":true})"));
  EXPECT_FALSE(slow_reader->disconnected) << "disconnected before the client could read the answer";
  EXPECT_EQ(slow_reader->bytes_discarded, 1u);

  run_until([&] { return slow_reader->disconnected; });
  settle();
  EXPECT_EQ(received(*next), answer_frame(R"({"ok":true})"));
  EXPECT_EQ(dispatched.size(), 2u);
}

// takes_answer false leaves the answer write pending. After answer_time the write fails as timed
// out, logged at debug, and the client is dropped having received nothing.
TEST_F(CommandServer, AnswerThatTheClientDoesNotTakeTimesOutAndTheNextIsServed) {
  limits.answer_time = std::chrono::milliseconds(50);
  start();
  auto stuck = client(framed(R"({"op":"Ping"})"));
  stuck->takes_answer = false;
  auto next = client(framed(R"({"op":"Ping"})"));
  pipes.arrive(stuck);
  pipes.arrive(next);
  settle();
  EXPECT_FALSE(stuck->disconnected);

  const auto began = std::chrono::steady_clock::now();
  run_until([&] { return !next->received.empty(); });
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(40));
  EXPECT_TRUE(stuck->disconnected);
  EXPECT_TRUE(stuck->received.empty());
  EXPECT_TRUE(
      log.contains(LogLevel::debug, kLoop, "[pipe_server] write response error (client gone?): timed out"));
  EXPECT_EQ(received(*next), answer_frame(R"({"ok":true})"));
}

// One timer keeps both limits; neither limit may cut the other short or run late.
TEST_F(CommandServer, EachPhaseOfAnExchangeHasItsOwnLimit) {
  // The first case keeps the client silent, so the 300 ms request time must apply, not the 40 ms
  // answer time. The second answers quickly, so the 300 ms answer time must hold even though the
  // 40 ms request deadline has already passed. The elapsed time is checked from 10 ms under the
  // limit to one second over.
  struct Case {
    std::chrono::milliseconds request_time;
    std::chrono::milliseconds answer_time;
    bool sends_request;  // else the client stays silent: the request time applies
  };
  const Case cases[] = {
      {std::chrono::milliseconds(300), std::chrono::milliseconds(40), false},
      {std::chrono::milliseconds(40), std::chrono::milliseconds(300), true},
  };
  for (const auto& c : cases) {
    limits.request_time = c.request_time;
    limits.answer_time = c.answer_time;
    // Each round starts a new server, so the previous round's outcome and abandoned count are
    // cleared first.
    outcome.reset();
    pipes.abandoned = 0;
    start();
    auto slow = client(c.sends_request ? framed(R"({"op":"Ping"})") : std::vector<std::uint8_t>{});
    slow->closes_after_sending = false;
    slow->closes_after_answer = false;
    const auto began = std::chrono::steady_clock::now();
    pipes.arrive(slow);
    run_until([&] { return slow->disconnected; });
    const auto took = std::chrono::steady_clock::now() - began;
    const auto limit = c.sends_request ? c.answer_time : c.request_time;
    EXPECT_GE(took, limit - std::chrono::milliseconds(10));
    EXPECT_LT(took, limit + std::chrono::seconds(1));
    EXPECT_EQ(pipes.abandoned, 1);
    // The round's server is stopped here so the next start() runs alone; the fixture's destructor
    // stops the last one.
    stop.emit(asio::cancellation_type::terminal);
    settle();
    ASSERT_TRUE(outcome.has_value());
  }
}

// The service runs the command server on its own thread's context and races it against a stop
// that the control handler delivers from another thread.
TEST_F(CommandServer, AHandlerThatRunsOutOfMemoryLeavesTheServerServing) {
  // The real handle_command runs over exhausted_handlers: the bad_alloc turns into an error answer
  // for the first client, the second is still served, and the server never ends.
  start(serve_command_pipe(
      pipes.factory(),
      [](const HelperCommand& command) { return handle_command(command, exhausted_handlers()); }, limits));
  auto first = client(framed(R"({"op":"TunDown","adapter_name":"kolva0"})"));
  auto second = client(framed(R"({"op":"Ping"})"));
  pipes.arrive(first);
  pipes.arrive(second);
  settle();
  EXPECT_EQ(received(*first), answer_frame(R"({"ok":false,"error":"tun_down: out of memory"})"));
  EXPECT_EQ(received(*second), answer_frame(R"({"ok":true})"));
  EXPECT_FALSE(outcome.has_value()) << "the server ended";
}

// Wherever one exchange fails by a throw (a read or write that runs out of memory, a handler
// that throws something other than bad_alloc), that client is dropped without an answer, one
// line says why, and the next client is served.
TEST_F(CommandServer, AThrowAnywhereInAnExchangeDropsThatClientAlone) {
  struct Case {
    std::string_view where;
    std::function<void()> arm;
    std::string line;
    bool answered;  // the answer was written before the throw
  };
  bool armed = false;
  int reads = 0;
  // Returns an arming action. It installs a pipes.before hook that throws bad_alloc once at the
  // named operation; for reads, only on the nth read since arming, where 1 is the length and 2 the
  // payload. `armed` is cleared before the throw so each case throws only once.
  auto throw_at = [&](std::string_view operation, int nth_read = 0) {
    return [&, operation, nth_read] {
      armed = true;
      reads = 0;
      pipes.before = [&, operation, nth_read](std::string_view current) {
        if (!armed || current != operation) return;
        if (current == testing::kRead && ++reads != nth_read) return;
        armed = false;
        throw std::bad_alloc();
      };
    };
  };
  const Case cases[] = {
      {"length", throw_at(testing::kRead, 1), "[pipe_server] serving client failed: std::bad_alloc", false},
      {"payload", throw_at(testing::kRead, 2), "[pipe_server] serving client failed: std::bad_alloc", false},
      {"handler",
       [&] {
         armed = true;
         before_dispatch = [&](const HelperCommand&) {
           if (!std::exchange(armed, false)) return;
           throw std::runtime_error("tun_up: spawn xray 'C:\\x\n[FORGED'");
         };
       },
       R"([pipe_server] serving client failed: tun_up: spawn xray 'C:\x\n[FORGED')", false},
      {"answer", throw_at(testing::kWrite), "[pipe_server] serving client failed: std::bad_alloc", false},
      {"close", throw_at(testing::kDiscard), "[pipe_server] serving client failed: std::bad_alloc", true},
  };
  start();
  for (const auto& c : cases) {
    c.arm();
    log.clear();
    auto failing = client(framed(R"({"op":"Ping"})"));
    auto next = client(framed(R"({"op":"Ping"})"));
    pipes.arrive(failing);
    pipes.arrive(next);
    settle();

    // A still-set `armed` would mean the hook never reached its operation, and the case would
    // prove nothing.
    EXPECT_FALSE(armed) << c.where;
    EXPECT_EQ(received(*failing), c.answered ? answer_frame(R"({"ok":true})") : "") << c.where;
    EXPECT_TRUE(failing->disconnected) << c.where;
    EXPECT_EQ(received(*next), answer_frame(R"({"ok":true})")) << c.where;
    EXPECT_FALSE(outcome.has_value()) << "the server ended at the " << c.where;
    std::vector<CapturedLine> errors;
    // Keeps lines at warn level or more severe. The expected list holds one error line, so the
    // failure is reported exactly once and with nothing else at that level.
    for (const auto& line : log.lines())
      if (line.level <= LogLevel::warn) errors.push_back(line);
    EXPECT_THAT(errors, ElementsAre(CapturedLine{LogLevel::error, std::string(kLoop), c.line})) << c.where;
    // Hooks are removed so the next case arms from a clean state.
    pipes.before = nullptr;
    before_dispatch = nullptr;
  }
  // A failed exchange leaves no extra instance behind: the live count never goes past the served
  // one plus the pre-created next.
  EXPECT_LE(pipes.most_live, 2);
}

// The || operator ends with whichever branch finishes first and cancels the other. The controller
// thread posts the cancel after 0 to 4 ms, varying by round, to hit different points of the
// server's start. Each round must end with the stop branch winning and no instance live.
TEST(CommandServerStopRace, StopFromAnotherThreadEndsTheServerAndClosesItsInstances) {
  using namespace asio::experimental::awaitable_operators;
  for (int round = 0; round < 20; ++round) {
    asio::io_context context(1);
    FakePipes pipes{context};
    auto silent = std::make_shared<FakeClient>();
    silent->sends = bytes({3, 0, 0, 0, '{'});
    silent->closes_after_sending = false;
    pipes.arrive(silent);
    // With its expiry at time_point::max this wait never ends by itself; only the posted cancel
    // completes it, and as_tuple turns the cancellation into a value instead of a throw.
    asio::steady_timer stop_signal(context, asio::steady_timer::time_point::max());
    std::atomic<int> winner{-1};
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          auto outcome = co_await (
              serve_command_pipe(pipes.factory(), [](const HelperCommand&) { return HelperResponse{}; }) ||
              stop_signal.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
          // Index 0 would mean the server finished first; 1 means the stop wait did.
          winner = static_cast<int>(outcome.index());
        },
        asio::detached);
    std::thread controller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
      asio::post(context, [&] { stop_signal.cancel(); });
    });
    context.run();
    controller.join();
    EXPECT_EQ(winner, 1);
    EXPECT_EQ(pipes.live, 0);
    EXPECT_TRUE(silent->received.empty());
    EXPECT_FALSE(silent->disconnected);
  }
}

// A Stop reaches the service's race only when the command server hands its thread back, and pipe
// operations that complete at once do not: a request already waiting in the pipe when the Stop
// comes, before the server starts or while an earlier command runs, must not run.
TEST(CommandServerStopRace, NoCommandRunsOnceAStopIsSignalled) {
  // The Stop comes before serving starts in the first round, and from inside the earlier Ping's
  // dispatch in the second.
  for (const bool during_earlier_command : {false, true}) {
    testing::LogCapture log;
    StopSignal stop;
    std::vector<HelperCommand> dispatched;
    auto earlier = std::make_shared<FakeClient>();
    earlier->sends = framed(R"({"op":"Ping"})");
    auto waiting = std::make_shared<FakeClient>();
    waiting->sends = framed(R"({"op":"KillswitchDisable"})");
    // Notified before serve_until_stop runs, so the waiting request is already in the pipe when
    // serving begins.
    if (!during_earlier_command) stop.notify();

    ServiceParts parts{
        .cleanup_orphaned_adapters = [] {},
        .cleanup_orphaned_wfp_sublayers = [] {},
        .run_pipe_server = [&]() -> asio::awaitable<std::expected<void, std::string>> {
          // On the service thread's own context, which the race destroys with the server.
          FakePipes pipes(co_await asio::this_coro::executor);
          if (during_earlier_command) pipes.arrive(earlier);
          pipes.arrive(waiting);
          co_return co_await serve_command_pipe(pipes.factory(), [&](const HelperCommand& command) {
            dispatched.push_back(command);
            // The Ping dispatch signals Stop through the same control path the service uses, so
            // the Stop lands while a command is running and the KillswitchDisable request is
            // already waiting.
            if (std::holds_alternative<Ping>(command)) handle_service_control(service_control::stop, stop);
            return HelperResponse{.ok = true, .error = std::nullopt, .data = std::nullopt};
          });
        },
        .run_events_server = []() -> asio::awaitable<std::expected<void, std::string>> {
          co_return std::expected<void, std::string>{};
        },
        // Polled first, the server would run the waiting command before the race saw the Stop.
        .first_branch = FirstBranch::pipe_server,
    };
    {
      auto runtime = Runtime::create();
      ASSERT_TRUE(runtime.has_value()) << runtime.error();
      // Blocks until the Stop ends the race; the runtime is destroyed at the closing brace, before
      // the results are checked.
      serve_until_stop(stop, **runtime, parts);
    }

    // In the second round only the earlier Ping ran and was answered. In the first round nothing
    // ran at all. In neither round is the waiting KillswitchDisable answered.
    if (during_earlier_command) {
      EXPECT_THAT(dispatched, ElementsAre(HelperCommand{Ping{}}));
      EXPECT_EQ(received(*earlier), answer_frame(R"({"ok":true})"));
    } else {
      EXPECT_TRUE(dispatched.empty());
    }
    EXPECT_TRUE(waiting->received.empty()) << during_earlier_command;
    // Keeps only the service host's own lines: a start line and a stop line, with no command in
    // between from the waiting request.
    std::vector<std::string> host;
    for (const auto& line : log.lines())
      if (line.target == "kolva_helper") host.push_back(line.message);
    EXPECT_THAT(host, ElementsAre("[kolva-helper] pipe server starting",
                                  "[kolva-helper] stop requested \u2014 shutting down pipe server"))
        << during_earlier_command;
  }
}

}  // namespace
}  // namespace kolva
