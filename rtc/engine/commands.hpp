#pragma once
// What the window and the engine say to each other: the commands it sends,
// the events it receives, and the two channels that carry them. This header
// and those channels are all the window ever sees of the engine; nothing of
// the WebRTC stack appears here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/channel.hpp"
#include "core/id.hpp"
#include "media/video.hpp"

namespace velto::rtc::engine {

// Both channels hold at most this many entries.
inline constexpr std::size_t kCommandCapacity = 512;
inline constexpr std::size_t kEventCapacity = 512;

// What the host chose when pressing share. The window sends the values
// unclamped; the engine clamps them when it starts the session.
struct StartParams {
  std::string display_name{};
  std::string signal_url{};
  std::optional<std::string> password{};  // already cleaned; absent when empty
  media::CaptureTarget capture_target{media::CaptureTarget::Monitor{}};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t kbps = 0;
  core::RoomCode room;           // no default: every start names its room
  bool use_test_source = false;  // VELTO_TESTSRC is set
  bool force_software = false;   // the encoder choice "CPU"
  bool exclude_discord = false;  // leave Discord out of the captured sound
  media::VideoCodec codec = media::VideoCodec::H264;

  friend bool operator==(const StartParams&, const StartParams&) = default;
};

// New quality choices while a session runs; meanings as in StartParams.
struct QualitySettings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t kbps = 0;
  media::VideoCodec codec = media::VideoCodec::H264;
  bool force_software = false;
  bool exclude_discord = false;

  friend bool operator==(const QualitySettings&, const QualitySettings&) = default;
};

class EngineCommand {
 public:
  struct Start {
    StartParams params;
    friend bool operator==(const Start&, const Start&) = default;
  };
  // Also the window's cancel of a start that has not joined yet.
  struct Stop {
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  struct Kick {
    core::PeerId peer_id{};
    friend bool operator==(const Kick&, const Kick&) = default;
  };
  struct SwitchCapture {
    media::CaptureTarget target{media::CaptureTarget::Monitor{}};
    friend bool operator==(const SwitchCapture&, const SwitchCapture&) = default;
  };
  struct ApplySettings {
    QualitySettings settings{};
    friend bool operator==(const ApplySettings&, const ApplySettings&) = default;
  };
  // Sent only by the engine handle when the program ends.
  struct Shutdown {
    friend bool operator==(const Shutdown&, const Shutdown&) = default;
  };

  using Variant = std::variant<Start, Stop, Kick, SwitchCapture, ApplySettings, Shutdown>;

  template <typename T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, EngineCommand>)EngineCommand(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit, like the variant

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

  friend bool operator==(const EngineCommand&, const EngineCommand&) = default;

  Variant value;
};

// A viewer's peer connection state as the window sees it.
enum class ConnectionState : std::uint8_t {
  New = 0,  // also "not known yet"
  Connecting = 1,
  Connected = 2,
  Disconnected = 3,
  Failed = 4,
  Closed = 5,
};

class EngineEvent {
 public:
  // A session start was accepted; `epoch` is the new session's.
  struct Starting {
    std::uint64_t epoch = 0;
    core::RoomCode room;
    friend bool operator==(const Starting&, const Starting&) = default;
  };
  // The first welcome of a session was accepted: the room is live.
  struct Joined {
    std::string self_id{};
    std::string encoder{};       // "{backend} {codec}", such as "NVENC H.264"
    std::string capture{};       // "AVFoundation", "DDA" or "testsrc"
    std::string resume_token{};  // empty when the server gave none
    std::uint64_t epoch = 0;
    core::RoomCode room;
    bool hardware_encoder = false;
    bool reachable = false;  // the session has a public UDP address for viewers
    friend bool operator==(const Joined&, const Joined&) = default;
  };
  struct PeerJoined {
    core::PeerInfo peer{};
    friend bool operator==(const PeerJoined&, const PeerJoined&) = default;
  };
  struct PeerLeft {
    core::PeerId peer_id{};
    friend bool operator==(const PeerLeft&, const PeerLeft&) = default;
  };
  // Viewers whose peer connection is connected (0 after a stop).
  struct Viewers {
    std::uint64_t count = 0;
    friend bool operator==(const Viewers&, const Viewers&) = default;
  };
  // Whether the system sound is being captured.
  struct Audio {
    bool running = false;
    friend bool operator==(const Audio&, const Audio&) = default;
  };
  struct Connection {
    core::PeerId peer_id{};
    ConnectionState state = ConnectionState::New;
    friend bool operator==(const Connection&, const Connection&) = default;
  };
  struct Stats {
    std::uint64_t frames = 0;         // access units since the encode loop started
    std::uint32_t window_frames = 0;  // access units in the window that just closed
    friend bool operator==(const Stats&, const Stats&) = default;
  };
  struct Bitrate {
    std::uint32_t kbps = 0;      // asked of the encoder now
    std::uint32_t cap_kbps = 0;  // the session's ceiling
    friend bool operator==(const Bitrate&, const Bitrate&) = default;
  };
  // True when the viewer was switched to key-frame-only video, false when it left that mode.
  struct PeerIsolated {
    core::PeerId peer_id{};
    bool isolated = false;
    friend bool operator==(const PeerIsolated&, const PeerIsolated&) = default;
  };
  struct Nat {
    bool reachable = false;
    friend bool operator==(const Nat&, const Nat&) = default;
  };
  // A status line for the window's log.
  struct Log {
    std::string text{};
    friend bool operator==(const Log&, const Log&) = default;
  };
  // An error that ends or breaks the session; may span several lines.
  struct Error {
    std::string text{};
    friend bool operator==(const Error&, const Error&) = default;
  };
  // The session of `epoch` was stopped.
  struct Ended {
    std::uint64_t epoch = 0;
    friend bool operator==(const Ended&, const Ended&) = default;
  };
  // The shared window stopped giving pictures (`gap` says why; viewers keep
  // its last picture), or gives them again (`gap` is NoGap).
  struct CaptureGap {
    media::WindowGap gap = media::WindowGap::NoGap;
    friend bool operator==(const CaptureGap&, const CaptureGap&) = default;
  };

  // The kind number is the position in this list.
  using Variant = std::variant<Starting, Joined, PeerJoined, PeerLeft, Viewers, Audio, Connection, Stats, Bitrate,
                               PeerIsolated, Nat, Log, Error, Ended, CaptureGap>;

  template <typename T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, EngineEvent>)EngineEvent(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit, like the variant

  std::size_t kind() const { return value.index(); }
  // Starting, Joined, Error and Ended are never dropped: the engine waits for
  // room in the channel. The other kinds are dropped when it is full.
  bool is_blocking() const;
  // The name of a droppable kind as the drop warning prints it ("peer_joined",
  // "viewers", ...); empty for the blocking kinds.
  std::string_view kind_name() const;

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

  friend bool operator==(const EngineEvent&, const EngineEvent&) = default;

  Variant value;
};

// The window's ends of the two channels, as spawn_engine hands them out.
// Sends of commands may wait while 512 are queued; the window takes events
// with try_recv.
using CommandSender = base::Sender<EngineCommand>;
using CommandReceiver = base::Receiver<EngineCommand>;
using EventSender = base::Sender<EngineEvent>;
using EventReceiver = base::Receiver<EngineEvent>;

}  // namespace velto::rtc::engine
