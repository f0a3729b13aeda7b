#pragma once
// Local tracks: what the program writes media into. A track may be added to
// any number of connections; each write goes to every open connection it is
// on, with that connection's SSRC, payload type, sequence numbers and
// transport-wide numbers.
//
// - SampleTrack takes encoded frames with their durations and packetizes
//   each frame once (H.264 mode 1, AV1, Opus); every connection then only
//   writes its own RTP headers around the shared payloads. RTP timestamps
//   follow the summed durations on the codec's clock (90 kHz video, 48 kHz
//   Opus), from a random start per connection.
// - RtpTrack takes finished RTP packets (the program's own packetizer, as
//   for HEVC) and sends each on every connection with that connection's
//   payload type and SSRC in place of the packet's; sequence numbers and
//   timestamps stay the packet's.
//
// Writes run on the engine's executor, return at once and never wait for the
// network: packets a connection cannot send yet (ICE or DTLS not up, no
// answer) are skipped. A write fails when the frame is malformed or when
// every connection the track was added to has been closed.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "webrtc/rtp/codec.hpp"
#include "webrtc/rtp/packetizer.hpp"
#include "webrtc/rtp/shared_bytes.hpp"

namespace velto::webrtc {

namespace pc {
class TrackBinding;
class PeerConnectionImpl;
}  // namespace pc

class TrackLocal {
 public:
  virtual ~TrackLocal();
  TrackLocal(const TrackLocal&) = delete;
  TrackLocal& operator=(const TrackLocal&) = delete;

  rtp::MediaKind kind() const { return kind_; }
  const std::string& id() const { return id_; }
  const std::string& stream_id() const { return stream_id_; }
  const rtp::RtpCodecCapability& capability() const { return capability_; }

 protected:
  TrackLocal(rtp::MediaKind kind, rtp::RtpCodecCapability capability, std::string id, std::string stream_id);
  // The bindings whose connection is still open; the others are forgotten.
  // Fails when the track had bindings and all of them are closed.
  std::expected<std::vector<std::shared_ptr<pc::TrackBinding>>, base::Error> open_bindings();

 private:
  friend class pc::PeerConnectionImpl;
  void bind(std::weak_ptr<pc::TrackBinding> binding);

  rtp::MediaKind kind_;
  rtp::RtpCodecCapability capability_;
  std::string id_;
  std::string stream_id_;
  std::vector<std::weak_ptr<pc::TrackBinding>> bindings_;
  bool ever_bound_ = false;
};

class SampleTrack final : public TrackLocal {
 public:
  // Fails for a MIME type this stack cannot packetize, or one that is
  // neither audio nor video.
  static std::expected<std::shared_ptr<SampleTrack>, base::Error> create(rtp::RtpCodecCapability capability,
                                                                         std::string id, std::string stream_id);

  // One encoded frame (Annex-B H.264, an AV1 temporal unit, one Opus
  // packet) that lasts `duration`; its bytes are shared, not copied.
  std::expected<void, base::Error> write_sample(rtp::SharedBytes data, std::chrono::nanoseconds duration);

 private:
  SampleTrack(rtp::MediaKind kind, rtp::RtpCodecCapability capability, std::string id, std::string stream_id,
              std::unique_ptr<rtp::Packetizer> packetizer);
  std::unique_ptr<rtp::Packetizer> packetizer_;
};

class RtpTrack final : public TrackLocal {
 public:
  // Fails for a MIME type that is neither audio nor video.
  static std::expected<std::shared_ptr<RtpTrack>, base::Error> create(rtp::RtpCodecCapability capability,
                                                                      std::string id, std::string stream_id);

  // One RTP packet. Its header extensions are not forwarded (the
  // connection writes its own); padding is kept out.
  std::expected<void, base::Error> write_rtp(std::span<const std::byte> packet);

 private:
  using TrackLocal::TrackLocal;
};

}  // namespace velto::webrtc
