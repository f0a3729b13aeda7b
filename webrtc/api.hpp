#pragma once
// The object every peer connection of a live session is made from: the
// codecs and header extensions the connections offer (MediaEngine), the
// RTP/RTCP behaviours they run (InterceptorRegistry), the network they use
// (SettingEngine: the session's UDP mux and the candidate filters) and the
// session's DTLS certificate. Immutable once made; connections made from it
// keep what they need.
//
// Threading: made and used on the mux's executor (the engine thread).

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "webrtc/config.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/rtp/codec.hpp"

namespace velto::webrtc {

namespace ice {
class UdpMux;
}
namespace net {
class InterfaceSource;
class Scheduler;
}  // namespace net
namespace srtp {
struct SrtpKeys;
}

class MediaEngine {
 public:
  // Every connection bundles its sections, so the MID extension is there
  // from the start, with id 1 for both kinds.
  MediaEngine();

  // One codec a connection may offer for `kind`, in preference order of
  // registration. Fails for a payload type above 127 or one already
  // registered (for either kind: the sections share one bundle), a MIME type
  // of another kind, or a clock rate of 0.
  std::expected<void, base::Error> register_codec(const rtp::RtpCodec& codec, rtp::MediaKind kind);
  // The next free id (1..14, the one-byte form) for `uri`; a URI registered
  // for both kinds keeps one id, as a bundle needs. Fails when the ids are
  // used up.
  std::expected<void, base::Error> register_header_extension(std::string_view uri, rtp::MediaKind kind);
  // Adds `feedback` to every codec of `kind`, registered before or after,
  // that does not have it yet.
  void register_feedback(const rtp::RtcpFeedback& feedback, rtp::MediaKind kind);

  std::vector<rtp::RtpCodec> codecs(rtp::MediaKind kind) const;
  std::vector<rtp::RtpHeaderExtension> header_extensions(rtp::MediaKind kind) const;

 private:
  struct Extension {
    rtp::RtpHeaderExtension extension;
    bool video = false;
    bool audio = false;
  };
  std::vector<rtp::RtpCodec> video_;
  std::vector<rtp::RtpCodec> audio_;
  std::vector<rtp::RtcpFeedback> video_feedback_;
  std::vector<rtp::RtcpFeedback> audio_feedback_;
  std::vector<Extension> extensions_;
};

// The standard RTP/RTCP behaviours. Each configure_… call switches one on
// and announces it in the media engine; without it the connection does
// not run it.
class InterceptorRegistry {
 public:
  // Keeps the packets sent on each SSRC (1,024 of them) and resends those a
  // NACK names. Announces "nack" and "nack pli" for video.
  std::expected<void, base::Error> configure_nack(MediaEngine& media);
  // Sends a sender report with the CNAME of every SSRC about once a second.
  std::expected<void, base::Error> configure_rtcp_reports();
  // Numbers every RTP packet of a connection with the transport-wide
  // sequence number extension, when the answer accepts it. Announces the
  // extension and "transport-cc" for audio and video.
  std::expected<void, base::Error> configure_twcc(MediaEngine& media);

  bool nack() const { return nack_; }
  bool reports() const { return reports_; }
  bool twcc() const { return twcc_; }

 private:
  bool nack_ = false;
  bool reports_ = false;
  bool twcc_ = false;
};

struct SettingEngine {
  SettingEngine() {}  // not an aggregate: see the coroutine rules of the project

  // The session's mux over its one UDP socket (required).
  std::shared_ptr<ice::UdpMux> udp_mux;
  // Which adapters and addresses host candidates are gathered on.
  InterfaceFilter interface_filter;
  IpFilter ip_filter = default_ip_filter;

  // Defaults that fit the product; tests replace them.
  std::shared_ptr<net::InterfaceSource> interfaces;  // empty: the system's
  std::shared_ptr<net::Scheduler> scheduler;         // empty: Asio timers on the mux's executor
  IceTimings ice_timings;
  ReplyLimits ice_reply_limits;
  DtlsOptions dtls;
  std::chrono::milliseconds report_interval{1000};  // mean time between sender reports

  // Test hook, never set by the program: called with every first send of an
  // RTP packet (plain bytes); true drops it as a lossy network would. The
  // packet still counts as sent and stays in the send history, so a NACK
  // brings it back.
  std::function<bool(std::span<const std::byte> rtp)> drop_outgoing_rtp;
  // Test hook, never set by the program: called with a connection's SRTP
  // keys (and its local ICE user fragment) once its DTLS handshake is done,
  // so that a test can send what only the viewer could: RTCP that
  // authenticates but is malformed.
  std::function<void(std::string_view local_ufrag, const srtp::SrtpKeys& keys)> on_srtp_keys;
};

class Api {
 public:
  // Makes the session's DTLS certificate. Fails without a mux, or when the
  // certificate cannot be made.
  static std::expected<std::shared_ptr<Api>, base::Error> create(SettingEngine settings, MediaEngine media,
                                                                 InterceptorRegistry interceptors);

  // A new connection with its own ICE agent (controlling, random
  // credentials registered with the mux) and DTLS transport. Fails when the
  // mux is closed.
  std::expected<std::shared_ptr<PeerConnection>, base::Error> new_peer_connection(
      const PeerConnectionConfig& config) const;

  const MediaEngine& media() const;
  const InterceptorRegistry& interceptors() const;

  struct Shared;

 private:
  explicit Api(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<const Shared> shared_;
};

}  // namespace velto::webrtc
