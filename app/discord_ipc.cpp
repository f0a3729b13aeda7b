/*
 * Encodes and decodes the client's IPC frames and builds the JSON commands sent in them. Each
 * frame is an op code and a body length, each four little-endian bytes, followed by the compact
 * JSON body. The writer and the reader loop until every byte has moved. The build functions take a
 * fresh nonce from a process-wide counter, write one op-1 frame and return that nonce, so the
 * caller can match the reply.
 */
#include "app/discord_ipc.hpp"

#include <cerrno>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/json_writer.hpp"
#include "platform/local_pipe.hpp"

namespace velto::app::discord {

namespace json = base::json;

namespace {

// Starts at 1 and only moves up; relaxed order is enough because only distinct values matter, not
// ordering against other memory.
std::atomic<std::uint64_t> nonce_counter{1};

// A write that moves zero bytes is reported as an error, so the loop cannot spin for ever.
IpcResult<> write_all(platform::Pipe& pipe, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = pipe.write(bytes);
    if (!n) return std::unexpected(IpcError::io(n.error()));
    if (*n == 0) return std::unexpected(IpcError{IpcError::Kind::Io, "write zero"});
    bytes = bytes.subspan(*n);
  }
  return {};
}

// Zero bytes read before the buffer is full means the other side closed mid-frame, reported as
// UnexpectedEof.
IpcResult<> read_exact(platform::Pipe& pipe, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto n = pipe.read(out);
    if (!n) return std::unexpected(IpcError::io(n.error()));
    if (*n == 0) return std::unexpected(IpcError{IpcError::Kind::UnexpectedEof, "unexpected end of file"});
    out = out.subspan(*n);
  }
  return {};
}

// Lowest byte first: 0x00000102 is written as 02 01 00 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32(const std::uint8_t* b) {
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

base::json::Member member(std::string name, base::json::Value value) {
  return base::json::Member{std::move(name), std::move(value)};
}
base::json::Value text(std::string_view s) { return base::json::Value(std::string(s)); }

}  // namespace

// Both would-block codes map to WouldBlock and a timeout maps to TimedOut, so callers can tell "no
// answer yet" from a broken pipe.
IpcError IpcError::io(const std::error_code& ec) {
  Kind kind = Kind::Io;
  if (ec == std::errc::timed_out) kind = Kind::TimedOut;
  if (ec == std::errc::operation_would_block || ec == std::errc::resource_unavailable_try_again) {
    kind = Kind::WouldBlock;
  }
  return {kind, ec.message()};
}

IpcResult<> write_ipc_frame(platform::Pipe& pipe, std::uint32_t op, const base::json::Value& body) {
  const auto payload = base::json::to_compact(body);
  std::vector<std::uint8_t> header;
  header.reserve(8);
  put_u32(header, op);
  put_u32(header, static_cast<std::uint32_t>(payload.size()));
  if (auto r = write_all(pipe, header); !r) return r;
  return write_all(pipe, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

// The length is checked before the body is allocated, so a header cannot make this read more than
// 64 KiB; a zero length is refused as well.
IpcResult<Frame> read_ipc_frame(platform::Pipe& pipe) {
  std::uint8_t header[8];
  if (auto r = read_exact(pipe, header); !r) return std::unexpected(r.error());
  const auto op = get_u32(header);
  const auto length = get_u32(header + 4);
  if (length > kMaxFrameBody) return std::unexpected(IpcError::invalid_data("discord frame too large"));
  if (length == 0) return std::unexpected(IpcError::invalid_data("empty discord frame"));
  std::string body(length, '\0');
  if (auto r = read_exact(pipe, std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size())); !r) {
    return std::unexpected(r.error());
  }
  // A body that is not valid JSON becomes InvalidData carrying the parser's message.
  auto value = base::json::parse(body);
  if (!value) return std::unexpected(IpcError::invalid_data(value.error().message()));
  return Frame{op, std::move(*value)};
}

std::uint64_t next_nonce() { return nonce_counter.fetch_add(1, std::memory_order_relaxed); }

base::json::Value handshake_body(std::string_view client_id) {
  return base::json::Value(
      base::json::Object{member("v", base::json::Value(std::uint64_t{1})), member("client_id", text(client_id))});
}

std::string viewers_text(std::uint64_t viewers) {
  if (viewers == 0) return "Sozinho";
  if (viewers == 1) return "1 assistindo";
  return fmt::format("{} assistindo", viewers);
}

base::json::Value set_activity_command(std::uint64_t nonce, std::uint32_t pid, const PresenceUpdate& update,
                                       std::string_view image_url) {
  // started_at goes in unchanged as the start timestamp; details and the large-image caption are
  // fixed texts.
  base::json::Object activity{
      member("type", base::json::Value(std::uint64_t{0})),
      member("details", text("Ao vivo")),
      member("state", base::json::Value(viewers_text(update.viewers))),
      member("timestamps",
             base::json::Value(base::json::Object{member("start", base::json::Value(update.started_at))})),
      member("assets", base::json::Value(base::json::Object{member("large_image", text(image_url)),
                                                            member("large_text", text("Velto"))})),
  };
  if (update.link.starts_with("https://") && update.link.size() >= 9) {
    activity.push_back(member("buttons", base::json::Value(base::json::Array{base::json::Value(base::json::Object{
                                             member("label", text("Assistir")), member("url", text(update.link))})})));
  }
  return base::json::Value(base::json::Object{
      member("cmd", text("SET_ACTIVITY")),
      member("nonce", base::json::Value(fmt::to_string(nonce))),
      member("args", base::json::Value(base::json::Object{member("pid", base::json::Value(std::uint64_t{pid})),
                                                          member("activity", base::json::Value(std::move(activity)))})),
  });
}

// A default Value is written as the activity: the null that clears the shown presence.
base::json::Value clear_activity_command(std::uint64_t nonce, std::uint32_t pid) {
  return base::json::Value(base::json::Object{
      member("cmd", text("SET_ACTIVITY")),
      member("nonce", base::json::Value(fmt::to_string(nonce))),
      member("args", base::json::Value(base::json::Object{member("pid", base::json::Value(std::uint64_t{pid})),
                                                          member("activity", base::json::Value())})),
  });
}

IpcResult<std::uint64_t> build_set_activity(platform::Pipe& pipe, std::uint32_t pid, const PresenceUpdate& update,
                                            std::string_view image_url) {
  const auto nonce = next_nonce();
  if (auto r = write_ipc_frame(pipe, static_cast<std::uint32_t>(Op::Frame),
                               set_activity_command(nonce, pid, update, image_url));
      !r) {
    return std::unexpected(r.error());
  }
  return nonce;
}

IpcResult<std::uint64_t> build_clear_activity(platform::Pipe& pipe, std::uint32_t pid) {
  const auto nonce = next_nonce();
  if (auto r = write_ipc_frame(pipe, static_cast<std::uint32_t>(Op::Frame), clear_activity_command(nonce, pid)); !r) {
    return std::unexpected(r.error());
  }
  return nonce;
}

// The last member with this name decides; if that member is not a string, the result is null even
// when an earlier one was.
const std::string* string_member(const base::json::Value& body, std::string_view key) {
  const auto* object = body.get_if<base::json::Object>();
  if (!object) return nullptr;
  // A repeated key reads as its last value, as the reader keeps it.
  const std::string* found = nullptr;
  for (const auto& m : *object) {
    if (m.name == key) found = m.value.get_if<std::string>();
  }
  return found;
}

}  // namespace velto::app::discord
