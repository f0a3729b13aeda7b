#pragma once
// Room codes, peer identifiers, roles and the small records that the
// signaling messages in both directions share.

#include <array>
#include <compare>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace velto::core {

class CoreError;

// Six symbols of the alphabet below. Only parse() and random() make one, so
// every RoomCode holds six alphabet bytes.
class RoomCode {
 public:
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

  // Drops Unicode white space and '-', upper-cases ASCII letters, reads I and
  // L as 1 and O as 0, then requires exactly six alphabet symbols.
  static std::expected<RoomCode, CoreError> parse(std::string_view text);
  // Six symbols drawn uniformly from the cryptographic random source.
  static RoomCode random();

  std::string_view as_str() const { return {bytes_.data(), bytes_.size()}; }
  // RoomCode("ABC123")
  std::string debug() const;

  friend bool operator==(const RoomCode&, const RoomCode&) = default;
  friend auto operator<=>(const RoomCode&, const RoomCode&) = default;

 private:
  explicit RoomCode(std::array<char, 6> bytes) : bytes_(bytes) {}
  std::array<char, 6> bytes_;
};

// The error of the identifier and link functions. Only InvalidRoomCode is
// ever produced; the others exist for the texts the protocol defines.
class CoreError {
 public:
  enum class Kind : std::uint8_t { InvalidRoomCode, InvalidPeerId, Protocol, RoomFull, Json };

  static CoreError invalid_room_code() { return CoreError(Kind::InvalidRoomCode, {}); }
  static CoreError invalid_peer_id() { return CoreError(Kind::InvalidPeerId, {}); }
  static CoreError protocol(std::string text) { return CoreError(Kind::Protocol, std::move(text)); }
  static CoreError room_full(const RoomCode& room) { return CoreError(Kind::RoomFull, std::string(room.as_str())); }
  // Carries the JSON reader's own text for its error.
  static CoreError json(std::string reader_text) { return CoreError(Kind::Json, std::move(reader_text)); }

  Kind kind() const { return kind_; }
  // "invalid room code", "invalid peer id", "protocol: {}", "room {} is full", or the JSON reader's text.
  std::string message() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  CoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// The identifier the signaling server gives each room member, taken as sent.
using PeerId = std::string;

enum class Role : std::uint8_t { Host = 0, Guest = 1 };

// "host" / "guest"
std::string_view role_wire_name(Role role);
// "Host" / "Guest"
std::string_view role_debug_name(Role role);

// A room member as the server announced it.
struct PeerInfo {
  PeerId id;
  std::string name;
  Role role = Role::Guest;
  std::optional<std::string> client;

  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

// One ICE server: its URLs and the optional credentials that go with them.
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;

  friend bool operator==(const IceServer&, const IceServer&) = default;
};

}  // namespace velto::core

template <>
struct fmt::formatter<velto::core::RoomCode> : fmt::formatter<std::string_view> {
  auto format(const velto::core::RoomCode& code, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(code.as_str(), ctx);
  }
};
