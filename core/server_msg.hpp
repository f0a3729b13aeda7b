#pragma once
// Everything the signaling server says: one JSON object per text frame,
// tagged by its member "t", read strictly by ServerMsg::from_json.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "core/id.hpp"

namespace velto::core {

// The live stream's frame rate and size.
struct LiveInfo {
  std::uint32_t fps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const LiveInfo&, const LiveInfo&) = default;
};

// The ICE servers the signaling server offers.
struct IceServers {
  std::vector<IceServer> ice_servers{};

  friend bool operator==(const IceServers&, const IceServers&) = default;
};

class ServerMsg {
 public:
  // Admits this program to its room.
  struct Welcome {
    PeerId peer_id{};
    RoomCode room;
    Role role = Role::Guest;
    std::vector<PeerInfo> peers{};
    IceServers ice{};
    std::optional<LiveInfo> live{};
    std::optional<std::string> session{};
    std::optional<std::uint64_t> started{};
    std::optional<std::string> resume{};
    std::optional<std::uint64_t> resume_exp{};

    friend bool operator==(const Welcome&, const Welcome&) = default;
  };
  struct Live {
    std::uint32_t fps = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const Live&, const Live&) = default;
  };
  struct PeerJoined {
    PeerInfo peer{};

    friend bool operator==(const PeerJoined&, const PeerJoined&) = default;
  };
  struct PeerLeft {
    PeerId peer_id{};

    friend bool operator==(const PeerLeft&, const PeerLeft&) = default;
  };
  struct Offer {
    PeerId from{};
    std::string sdp{};

    friend bool operator==(const Offer&, const Offer&) = default;
  };
  struct Answer {
    PeerId from{};
    std::string sdp{};

    friend bool operator==(const Answer&, const Answer&) = default;
  };
  struct Ice {
    PeerId from{};
    std::string candidate{};
    std::optional<std::string> sdp_mid{};
    std::optional<std::uint16_t> sdp_mline_index{};

    friend bool operator==(const Ice&, const Ice&) = default;
  };
  // The viewer asks for an ICE restart.
  struct IceNeed {
    PeerId from{};
    std::optional<std::string> why{};

    friend bool operator==(const IceNeed&, const IceNeed&) = default;
  };
  struct Error {
    std::string message{};
    std::optional<std::uint64_t> retry_after{};

    friend bool operator==(const Error&, const Error&) = default;
  };

  using Variant = std::variant<Welcome, Live, PeerJoined, PeerLeft, Offer, Answer, Ice, IceNeed, Error>;

  template <class T>
  requires std::constructible_from<Variant, T&&> &&(!std::same_as<std::remove_cvref_t<T>, ServerMsg>)ServerMsg(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit from each variant

  // Reads one message. The error's text carries the position for errors in
  // the JSON text and the tag, and none for errors in the variant's fields.
  // Pure: no state, no logging.
  static std::expected<ServerMsg, base::JsonError> from_json(std::string_view text);

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const ServerMsg&, const ServerMsg&) = default;

  Variant value;
};

}  // namespace velto::core
