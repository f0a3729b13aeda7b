#pragma once
// Everything the program says to the signaling server: one tagged JSON
// object per message, written compactly by to_json().

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/id.hpp"

namespace velto::core {

// One telemetry row inside an "obs_batch".
struct ObsRow {
  std::string event{};
  std::optional<std::string> fingerprint{};
  std::optional<std::string> msg{};

  friend bool operator==(const ObsRow&, const ObsRow&) = default;
};

class ClientMsg {
 public:
  struct Hello {
    std::string name{};
    Role role = Role::Host;
    std::uint32_t v = 0;
    std::optional<std::string> pass{};
    std::optional<std::uint32_t> fps{};
    std::optional<std::uint32_t> width{};
    std::optional<std::uint32_t> height{};
    std::optional<std::string> session{};
    std::optional<std::string> release{};
    std::optional<std::string> os{};
    std::optional<std::string> client{};
    std::optional<std::string> resume{};
    friend bool operator==(const Hello&, const Hello&) = default;
  };
  struct Obs {
    std::string session{};
    std::string event{};
    std::optional<std::string> fingerprint{};
    std::optional<std::string> msg{};
    std::optional<std::string> release{};
    std::optional<std::string> os{};
    friend bool operator==(const Obs&, const Obs&) = default;
  };
  struct ObsBatch {
    std::string session{};
    std::vector<ObsRow> rows{};
    std::optional<std::string> release{};
    std::optional<std::string> os{};
    friend bool operator==(const ObsBatch&, const ObsBatch&) = default;
  };
  struct Offer {
    PeerId to{};
    std::string sdp{};
    friend bool operator==(const Offer&, const Offer&) = default;
  };
  struct Answer {
    PeerId to{};
    std::string sdp{};
    friend bool operator==(const Answer&, const Answer&) = default;
  };
  struct Ice {
    PeerId to{};
    std::string candidate{};
    std::optional<std::string> sdp_mid{};
    std::optional<std::uint16_t> sdp_mline_index{};
    friend bool operator==(const Ice&, const Ice&) = default;
  };
  struct IceNeed {
    PeerId to{};
    std::optional<std::string> why{};
    friend bool operator==(const IceNeed&, const IceNeed&) = default;
  };
  struct Bye {
    friend bool operator==(const Bye&, const Bye&) = default;
  };
  struct Kick {
    PeerId peer_id{};
    friend bool operator==(const Kick&, const Kick&) = default;
  };

  using Variant = std::variant<Hello, Obs, ObsBatch, Offer, Answer, Ice, IceNeed, Bye, Kick>;

  template <typename T>
  requires std::is_constructible_v<Variant, T&&> ClientMsg(T&& value)
      : value(std::forward<T>(value)) {}  // NOLINT: implicit, like the variant

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&value);
  }

  // The value of "t": "hello", "obs", "obs_batch", "offer", "answer", "ice",
  // "ice_need", "bye" or "kick".
  std::string_view tag() const;

  // The compact JSON text: "t" first, then the fields in their order, absent
  // optionals left out. Never fails; ill-formed UTF-8 is written as U+FFFD.
  std::string to_json() const;

  friend bool operator==(const ClientMsg&, const ClientMsg&) = default;

  Variant value;
};

// One "obs_batch" text for 1 to 12 obs rows that share session, release and
// os; absent for any other list. Member order differs from to_json() of an
// ObsBatch: "session", "release", "os", then "rows".
std::optional<std::string> encode_obs_batch(std::span<const ClientMsg> rows);

}  // namespace velto::core
