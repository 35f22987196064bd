// The instance handling that the command pipe and the events pipe share: the first instance, the
// wait for a client (with a fresh instance after a failed wait), the instance made in advance for
// the next client, the disconnect and the change of instances. Each pipe brings its own name and
// log lines, and serves a connected client in its own way.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "ipc/pipe_io.hpp"

namespace kolva {

// What one pipe's loop logs, and under which target. Every text with a "{}" takes one text.
struct PipeLoopTexts {
  std::string_view pipe_name;
  std::string_view target;
  std::string_view create_first_failed;  // put in front of the first instance's creation error
  std::string_view listening;
  std::string_view connect_error;
  std::string_view cannot_recreate;
  std::string_view client_connected;
  std::string_view cannot_pre_create;
  std::string_view disconnect_error;
  std::string_view cannot_recreate_after_client;
  std::string_view loop_exited;
  std::string_view client_failed;  // serving one client failed (an exception): that client is dropped
};

// Serves one connected client on `pipe`; returns when its connection is to be ended.
using ServeClient = std::function<asio::awaitable<void>(PipeInstance& pipe)>;

// The loop of one pipe: ends with an error only when its first instance cannot be made, with
// success when no new instance can be made, and otherwise serves clients one at a time until it
// is cancelled, which closes its instances without a word. Every new instance is made before the
// old one is closed, so that from the first instance on the pipe name is never free for another
// process to take. Nothing that happens while one client is served ends the loop: an exception
// (running out of memory, say) drops that client with one line, and the next client is served.
asio::awaitable<std::expected<void, std::string>> serve_pipe_instances(const PipeFactory& make_instance,
                                                                       const PipeLoopTexts& texts,
                                                                       const ServeClient& serve_client);

}  // namespace kolva
