/*
 * Builds the frame that every pipe message travels in, and the CreateNamedPipeW arguments shared
 * by all instances.
 */
#include "ipc/pipe_io.hpp"

#include <cstring>

namespace kolva {

std::vector<std::uint8_t> frame_message(std::string_view payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::vector<std::uint8_t> frame(payload.size() + 4);
  // The low byte comes first: a 300-byte payload is preceded by 0x2C, 0x01, 0x00, 0x00.
  frame[0] = static_cast<std::uint8_t>(length);
  frame[1] = static_cast<std::uint8_t>(length >> 8);
  frame[2] = static_cast<std::uint8_t>(length >> 16);
  frame[3] = static_cast<std::uint8_t>(length >> 24);
  // An empty payload yields only the four zero length bytes, and the copy is skipped.
  if (!payload.empty()) std::memcpy(frame.data() + 4, payload.data(), payload.size());
  return frame;
}

// Only the first instance carries the first-instance flag, so later instances of a name the server
// already holds are not refused.
PipeCreation pipe_creation(bool first) {
  // Remote clients are refused: only local processes may talk to a LocalSystem service.
  return PipeCreation{
      .open_mode = kPipeAccessDuplex | kFileFlagOverlapped | (first ? kFileFlagFirstPipeInstance : 0),
      .pipe_mode = kPipeTypeByte | kPipeReadmodeByte | kPipeWait | kPipeRejectRemoteClients,
      .max_instances = kPipeUnlimitedInstances,
      .out_buffer_size = 65536,
      .in_buffer_size = 65536,
      .default_timeout_ms = 0,
  };
}

}  // namespace kolva
