#pragma once
// Room codes, peer identifiers, roles and the small records that the
// signaling messages in both directions share.

#include <array>
#include <compare>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"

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

// The error of the identifier and link functions. Only invalid_room_code()
// is ever produced; the others exist for the texts the protocol defines.
class CoreError : public base::Error {
 public:
  static CoreError invalid_room_code() { return CoreError("invalid room code"); }
  static CoreError invalid_peer_id() { return CoreError("invalid peer id"); }
  static CoreError protocol(std::string_view text) { return CoreError(chain("protocol", text)); }
  static CoreError room_full(const RoomCode& room) { return CoreError(fmt::format("room {} is full", room.as_str())); }
  // Carries the JSON reader's own text for its error.
  static CoreError json(std::string reader_text) { return CoreError(std::move(reader_text)); }

 private:
  explicit CoreError(std::string message) : Error(std::move(message)) {}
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
