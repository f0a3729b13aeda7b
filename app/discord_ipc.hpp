#pragma once
// The desktop client's IPC frames over its local pipe: an 8-byte
// little-endian header (op code, body length) and one JSON value, and the
// commands the presence thread builds.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/presence.hpp"
#include "base/json.hpp"

namespace velto::platform {
class Pipe;
}

namespace velto::app::discord {

enum class Op : std::uint32_t { Handshake = 0, Frame = 1, Close = 2, Ping = 3, Pong = 4 };

inline constexpr std::size_t kMaxFrameBody = 64 * 1024;

struct IpcError {
  enum class Kind : std::uint8_t { Io, TimedOut, WouldBlock, UnexpectedEof, InvalidData, Refused };
  Kind kind;
  std::string text;

  static IpcError io(const std::error_code& ec);
  static IpcError invalid_data(std::string text) { return {Kind::InvalidData, std::move(text)}; }
  static IpcError refused(std::string text) { return {Kind::Refused, std::move(text)}; }
};

template <typename T = void>
using IpcResult = std::expected<T, IpcError>;

struct Frame {
  std::uint32_t op;
  base::json::Value body;
};

// Writes the header and the compact body, each in full.
IpcResult<> write_ipc_frame(platform::Pipe& pipe, std::uint32_t op, const base::json::Value& body);
// Reads one whole frame; a body above 64 KiB is refused with "discord frame too large".
IpcResult<Frame> read_ipc_frame(platform::Pipe& pipe);

// The next "nonce": a process-wide counter from 1, one step per command built.
std::uint64_t next_nonce();

// {"v":1,"client_id":"…"}.
base::json::Value handshake_body(std::string_view client_id);
// The SET_ACTIVITY command for `update` showing `image_url`.
base::json::Value set_activity_command(std::uint64_t nonce, std::uint32_t pid, const PresenceUpdate& update,
                                       std::string_view image_url);
// The SET_ACTIVITY command with a null activity.
base::json::Value clear_activity_command(std::uint64_t nonce, std::uint32_t pid);

// Build the command with the next nonce and write it as one op-1 frame;
// the nonce written is returned.
IpcResult<std::uint64_t> build_set_activity(platform::Pipe& pipe, std::uint32_t pid, const PresenceUpdate& update,
                                            std::string_view image_url);
IpcResult<std::uint64_t> build_clear_activity(platform::Pipe& pipe, std::uint32_t pid);

// "Sozinho", "1 assistindo", "{} assistindo".
std::string viewers_text(std::uint64_t viewers);

// The text at `key` of an object body, when it is a string.
const std::string* string_member(const base::json::Value& body, std::string_view key);

}  // namespace velto::app::discord
