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
// answer) are skipped, and a frame that the shared socket's send queue
// cannot take whole is dropped whole. A write fails when the frame is
// malformed or when every connection the track was added to has been closed.
// A writer that would rather wait for room than lose frames paces itself
// with wait_send_room() before writing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "webrtc/ice/udp_mux.hpp"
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

  // Completes once the send queue of each open connection of the track
  // takes `datagrams` more, waiting in turn with the other paced writers of
  // the shared socket; the room is held for the caller until it drops the
  // result, which it does once it has written. Cancellable.
  boost::asio::awaitable<std::vector<ice::SendRoom>> wait_send_room(std::size_t datagrams);
  // Whether that wait would complete at once: then the caller may write
  // without it.
  bool has_paced_room(std::size_t datagrams);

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

// What one sample write did.
struct SampleWrite {
  // Connections that lost the whole frame: their send queue could not take it.
  std::size_t dropped = 0;
};

class SampleTrack final : public TrackLocal {
 public:
  // Fails for a MIME type this stack cannot packetize, or one that is
  // neither audio nor video.
  static std::expected<std::shared_ptr<SampleTrack>, base::Error> create(rtp::RtpCodecCapability capability,
                                                                         std::string id, std::string stream_id);

  // One encoded frame (Annex-B H.264, an AV1 temporal unit, one Opus
  // packet) that lasts `duration`; its bytes are shared, not copied.
  std::expected<SampleWrite, base::Error> write_sample(rtp::SharedBytes data, std::chrono::nanoseconds duration);

  // The same write in two steps, so that a writer can wait for room for
  // exactly the frame's packets in between (payload_count() of the result).
  std::expected<rtp::PacketizedFrame, base::Error> packetize(rtp::SharedBytes data) const;
  // Packets [first, first + count) of the frame: a writer may write one
  // frame in parts, in order, starting from 0 (see TrackBinding::send_frame).
  std::expected<SampleWrite, base::Error> write_packetized(const rtp::PacketizedFrame& frame,
                                                           std::chrono::nanoseconds duration, std::size_t first = 0,
                                                           std::size_t count = SIZE_MAX);
  // A frame that is not written: on every connection the RTP clock moves on
  // by `duration`, and `packets` sequence numbers are given up so that the
  // viewer sees the loss (0: a frame it is not to miss).
  void skip_sample(std::size_t packets, std::chrono::nanoseconds duration);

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
