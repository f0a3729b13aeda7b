/*
 * Turns RTP and RTCP packets into SRTP and SRTCP in place, and back, for one pair of master keys.
 * create() checks the master key lengths and derives four PacketCiphers: a sealing pair from the
 * local master and an opening pair from the remote one, each with one cipher for RTP and one for
 * RTCP. Directions holds these ciphers with per-SSRC state: replay windows for sent RTP and for
 * received RTP and RTCP, and a running index for sent RTCP. Each packet call checks sizes, finds
 * the packet's index, consults the replay window, then seals or opens. Stream state is only
 * updated after the cipher succeeds, and every failure becomes an SrtpError whose text carries a
 * numeric status.
 */
#include "webrtc/srtp/srtp_session.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/wire.hpp"
#include "webrtc/srtp/packet_cipher.hpp"
#include "webrtc/srtp/srtp_replay.hpp"

namespace velto::webrtc::srtp {

namespace {

constexpr std::size_t kRtpHeaderSize = 12;
// Both RTCP directions read the sender SSRC at offset 4, so a packet must hold at least this much.
constexpr std::size_t kRtcpHeaderSize = kSrtcpClearSize;  // common header and sender SSRC

// The window size promised to callers in the header must be the one the replay window really uses.
static_assert(SrtpSession::kReplayWindow == ReplayWindow::kSize);

// Why a packet step failed. The numbers are the codes that the SRTP error
// texts have always carried, so that logs read as before.
enum class Status : int {
  BadParam = 2,
  InitFail = 5,
  AuthFail = 7,
  CipherFail = 8,
  ReplayFail = 9,
  ReplayOld = 10,
  KeyExpired = 15,
  ParseErr = 21,
};

std::string_view status_text(Status status) {
  switch (status) {
    case Status::BadParam: return "unsupported parameter";
    case Status::InitFail: return "could not initialise";
    case Status::AuthFail: return "authentication failed";
    case Status::CipherFail: return "cipher failed";
    case Status::ReplayFail: return "replayed packet";
    case Status::ReplayOld: return "packet too old for the replay window";
    case Status::KeyExpired: return "key usage limit reached";
    case Status::ParseErr: return "malformed packet";
  }
  return "unknown status";
}

// Only authentication, replay and parse statuses get a kind the caller can act on; InitFail,
// CipherFail and KeyExpired all become Failed.
SrtpError::Kind status_kind(Status status) {
  switch (status) {
    case Status::AuthFail: return SrtpError::Kind::Auth;
    case Status::ReplayFail:
    case Status::ReplayOld: return SrtpError::Kind::Replay;
    case Status::BadParam:
    case Status::ParseErr: return SrtpError::Kind::BadPacket;
    default: return SrtpError::Kind::Failed;
  }
}

// Example: ("unprotect rtp", ReplayOld) gives a Replay error reading "srtp: unprotect rtp: packet
// too old for the replay window (10)".
std::unexpected<SrtpError> status_error(std::string_view operation, Status status) {
  return std::unexpected(SrtpError(
      status_kind(status), fmt::format("srtp: {}: {} ({})", operation, status_text(status), static_cast<int>(status))));
}

// The size of the RTP header at the start of `packet`: the fixed part, the
// CSRCs and the header extension, or BadParam when the packet ends inside it.
std::expected<std::size_t, Status> rtp_header_size(std::span<const std::byte> packet) {
  // Byte 0 must exist; callers ensure at least 12 bytes. Its low four bits count 4-byte CSRCs, and
  // bit 0x10 adds an extension: a 4-byte header whose second 16-bit word is its length in 32-bit
  // words. Example: 0x92 gives 12 + 8 = 20; a length of 3 then gives 20 + 4 + 12 = 36.
  const auto first = base::wire::u8(packet, 0);
  std::size_t size = kRtpHeaderSize + 4 * std::size_t{first & 0x0Fu};
  if ((first & 0x10u) != 0) {
    // The extension's length word must be readable before it is used.
    if (packet.size() < size + 4) return std::unexpected(Status::BadParam);
    size += 4 + 4 * std::size_t{base::wire::u16(packet, size + 2)};
  }
  if (packet.size() < size) return std::unexpected(Status::BadParam);
  return size;
}

// A stream that has never had an authentic packet has no window, so every index is fresh for it.
ReplayWindow::Verdict to_check(const ReplayWindow* window, std::uint64_t index) {
  return window ? window->check(index) : ReplayWindow::Verdict::Fresh;
}

std::expected<void, Status> refuse_replay(ReplayWindow::Verdict verdict) {
  switch (verdict) {
    case ReplayWindow::Verdict::Fresh: return {};
    case ReplayWindow::Verdict::Seen: return std::unexpected(Status::ReplayFail);
    case ReplayWindow::Verdict::TooOld: return std::unexpected(Status::ReplayOld);
  }
  // A value outside the enum is refused as a replay.
  return std::unexpected(Status::ReplayFail);
}

// Called only when the result is not Ok: anything but a forged tag counts as a cipher failure.
Status opened_status(PacketCipher::Opened opened) {
  return opened == PacketCipher::Opened::Forged ? Status::AuthFail : Status::CipherFail;
}

// What one SSRC's packets have used of the index space.
struct Stream {
  explicit Stream(std::uint32_t ssrc) : ssrc(ssrc) {}
  std::uint32_t ssrc;
  ReplayWindow window;
};

// Our SRTCP packets of one SSRC: the next index to use.
struct RtcpCounter {
  explicit RtcpCounter(std::uint32_t ssrc) : ssrc(ssrc) {}
  std::uint32_t ssrc;
  std::uint64_t next = 0;
};

template <typename T>
T* find_ssrc(std::vector<T>& streams, std::uint32_t ssrc) {
  // This is a linear search; nothing here ever removes an entry.
  auto found = std::ranges::find(streams, ssrc, &T::ssrc);
  return found == streams.end() ? nullptr : &*found;
}

template <typename T>
T& find_or_add(std::vector<T>& streams, std::uint32_t ssrc) {
  if (auto* found = find_ssrc(streams, ssrc)) return *found;
  // emplace_back may reallocate, so a pointer taken earlier from find_ssrc on the same vector must
  // not be used after this.
  return streams.emplace_back(ssrc);
}

// The index of a packet's sequence number in its stream; the first packet
// of a stream starts it at roll-over counter zero.
std::uint64_t rtp_index(const Stream* stream, std::uint16_t sequence) {
  // Before the first packet the index is the bare sequence number (roll-over counter 0). Later,
  // highest 0x1FFF0 (counter 1, sequence 65520) with sequence 5 counts as a wrap and gives
  // 0x20005.
  return stream && stream->window.started() ? estimate_rtp_index(stream->window.highest(), sequence) : sequence;
}

}  // namespace

// The four ciphers are fixed at creation; the vectors grow as new SSRCs appear.
struct SrtpSession::Directions {
  PacketCipher rtp_out;
  PacketCipher rtcp_out;
  PacketCipher rtp_in;
  PacketCipher rtcp_in;
  // Streams exist once a packet of their SSRC was protected, or unprotected
  // and authentic: a forged packet never makes one.
  std::vector<Stream> rtp_sent;
  std::vector<Stream> rtp_received;
  // Sent RTCP needs no window: its index comes from this counter, not from the packet.
  std::vector<RtcpCounter> rtcp_sent;
  std::vector<Stream> rtcp_received;
};

std::expected<std::unique_ptr<SrtpSession>, SrtpError> SrtpSession::create(const SrtpKeys& keys) {
  // For example, GCM needs 16 + 12 = 28 bytes in both local and remote.
  const auto want = srtp_master_key_length(keys.profile) + srtp_master_salt_length(keys.profile);
  for (const auto* master : {&keys.local, &keys.remote}) {
    if (master->size() == want) continue;
    return std::unexpected(
        SrtpError(SrtpError::Kind::Setup, fmt::format("srtp: create session: {} master key is {} bytes, {} needs {}",
                                                      master == &keys.local ? "local" : "remote", master->size(),
                                                      srtp_profile_name(keys.profile), want)));
  }
  using Use = PacketCipher::Use;
  using Keys = PacketCipher::Keys;
  auto rtp_out = PacketCipher::derive(keys.profile, Use::Seal, Keys::Rtp, keys.local);
  auto rtcp_out = PacketCipher::derive(keys.profile, Use::Seal, Keys::Rtcp, keys.local);
  auto rtp_in = PacketCipher::derive(keys.profile, Use::Open, Keys::Rtp, keys.remote);
  auto rtcp_in = PacketCipher::derive(keys.profile, Use::Open, Keys::Rtcp, keys.remote);
  // Only the first failed derivation is reported.
  for (const auto* made : {&rtp_out, &rtcp_out, &rtp_in, &rtcp_in}) {
    if (*made) continue;
    return std::unexpected(SrtpError(SrtpError::Kind::Setup,
                                     fmt::format("srtp: create session: {} ({}): {}", status_text(Status::InitFail),
                                                 static_cast<int>(Status::InitFail), made->error())));
  }
  // The four stream vectors start empty.
  auto directions = std::unique_ptr<Directions>(new Directions{
      std::move(*rtp_out), std::move(*rtcp_out), std::move(*rtp_in), std::move(*rtcp_in), {}, {}, {}, {}});
  return std::unique_ptr<SrtpSession>(new SrtpSession(keys.profile, std::move(directions)));
}

SrtpSession::SrtpSession(SrtpProfile profile, std::unique_ptr<Directions> directions)
    : profile_(profile), directions_(std::move(directions)) {}

SrtpSession::~SrtpSession() = default;

std::size_t SrtpSession::rtp_overhead() const { return directions_->rtp_out.tag_size(); }
// RTP carries only the tag; RTCP adds the SRTCP index word in front of it.
std::size_t SrtpSession::rtcp_overhead() const { return kSrtcpIndexSize + directions_->rtcp_out.tag_size(); }

std::expected<std::size_t, SrtpError> SrtpSession::protect_rtp(std::span<std::byte> buffer, std::size_t size) {
  constexpr std::string_view kOperation = "protect rtp";
  // size is the plain packet and buffer.size() the room; a size beyond the buffer would read past
  // it.
  if (size < kRtpHeaderSize || size > buffer.size()) {
    return std::unexpected(
        SrtpError(SrtpError::Kind::BadPacket, fmt::format("srtp: protect rtp: {} bytes is no RTP packet", size)));
  }
  // Subtracting first cannot overflow, and the INT_MAX bound keeps the lengths OpenSSL takes as
  // int in range. For example, a 1200-byte packet under GCM needs a buffer of at least 1216 bytes.
  if (buffer.size() - size < rtp_overhead() || size + rtp_overhead() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(SrtpError(SrtpError::Kind::NoRoom,
                                     fmt::format("srtp: protect rtp: no room for the {}-byte tag", rtp_overhead())));
  }
  const auto packet = std::span<const std::byte>(buffer.first(size));
  const auto header = rtp_header_size(packet);
  if (!header) return status_error(kOperation, header.error());
  const auto ssrc = base::wire::u32(packet, 8);
  // The stream is made before the checks below, so a refused packet still leaves an empty stream
  // for its SSRC.
  auto& stream = find_or_add(directions_->rtp_sent, ssrc);
  const auto index = rtp_index(&stream, base::wire::u16(packet, 2));
  // Past the 48-bit index the session key may not be used, so the packet is refused rather than
  // wrapped.
  if (index > kMaxRtpIndex) return status_error(kOperation, Status::KeyExpired);
  // A packet seen before is a resend and goes out again; only one beyond the
  // window cannot be told from a reuse of its index.
  const auto verdict = stream.window.check(index);
  if (verdict == ReplayWindow::Verdict::TooOld) return status_error(kOperation, Status::ReplayOld);
  if (!directions_->rtp_out.seal_rtp(packet, *header, ssrc, index, buffer)) {
    return status_error(kOperation, Status::CipherFail);
  }
  // Only a first send moves the window; a resend leaves it as it is.
  if (verdict == ReplayWindow::Verdict::Fresh) stream.window.accept(index);
  return size + rtp_overhead();
}

std::expected<std::size_t, SrtpError> SrtpSession::protect_rtcp(std::span<std::byte> buffer, std::size_t size) {
  constexpr std::string_view kOperation = "protect rtcp";
  if (size < kRtcpHeaderSize || size > buffer.size()) {
    return std::unexpected(
        SrtpError(SrtpError::Kind::BadPacket, fmt::format("srtp: protect rtcp: {} bytes is no RTCP packet", size)));
  }
  if (buffer.size() - size < rtcp_overhead() || size + rtcp_overhead() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(SrtpError(
        SrtpError::Kind::NoRoom, fmt::format("srtp: protect rtcp: no room for the {}-byte trailer", rtcp_overhead())));
  }
  const auto packet = std::span<const std::byte>(buffer.first(size));
  // The sender SSRC follows the 4-byte RTCP common header.
  const auto ssrc = base::wire::u32(packet, 4);
  auto& counter = find_or_add(directions_->rtcp_sent, ssrc);
  // After the last allowed packet, next becomes kMaxRtcpIndex + 1, and from then on every packet
  // of this SSRC is refused; the 64-bit counter cannot wrap.
  if (counter.next > kMaxRtcpIndex) return status_error(kOperation, Status::KeyExpired);
  // The check above keeps next within 31 bits, so the cast loses nothing.
  if (!directions_->rtcp_out.seal_rtcp(packet, ssrc, static_cast<std::uint32_t>(counter.next), buffer)) {
    return status_error(kOperation, Status::CipherFail);
  }
  // The index moves on only after a successful seal, so the next packet reuses the index of a
  // failed one.
  ++counter.next;
  return size + rtcp_overhead();
}

std::expected<std::size_t, SrtpError> SrtpSession::unprotect_rtp(std::span<std::byte> packet) {
  constexpr std::string_view kOperation = "unprotect rtp";
  // The smallest SRTP packet is the fixed header plus the tag.
  if (packet.size() < kRtpHeaderSize + rtp_overhead() || packet.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(SrtpError(SrtpError::Kind::BadPacket,
                                     fmt::format("srtp: unprotect rtp: {} bytes is no SRTP packet", packet.size())));
  }
  const auto header = rtp_header_size(packet);
  if (!header) return status_error(kOperation, header.error());
  const auto tag = directions_->rtp_in.tag_size();
  // The header must end before the tag. Example: with a 10-byte tag, a 30-byte packet with a
  // 24-byte header fails, since 24 > 20.
  if (*header > packet.size() - tag) return status_error(kOperation, Status::ParseErr);
  const auto ssrc = base::wire::u32(packet, 8);
  // No stream is made here: an SSRC gets one only after its first authentic packet.
  auto* stream = find_ssrc(directions_->rtp_received, ssrc);
  const auto index = rtp_index(stream, base::wire::u16(packet, 2));
  if (index > kMaxRtpIndex) return status_error(kOperation, Status::KeyExpired);
  // Replays are refused before the cipher runs, so no decryption is spent on them.
  if (auto fresh = refuse_replay(to_check(stream ? &stream->window : nullptr, index)); !fresh) {
    return status_error(kOperation, fresh.error());
  }
  // Only once the tag checks out does the line after this block create the stream or move its
  // window. It calls emplace_back only when stream is null, so the pointer is never used after the
  // vector grows.
  if (const auto opened = directions_->rtp_in.open_rtp(packet, *header, ssrc, index);
      opened != PacketCipher::Opened::Ok) {
    return status_error(kOperation, opened_status(opened));
  }
  (stream ? *stream : directions_->rtp_received.emplace_back(ssrc)).window.accept(index);
  // The payload was decrypted in place; the plain size drops the tag.
  return packet.size() - tag;
}

std::expected<std::size_t, SrtpError> SrtpSession::unprotect_rtcp(std::span<std::byte> packet) {
  constexpr std::string_view kOperation = "unprotect rtcp";
  const auto& cipher = directions_->rtcp_in;
  // For CM-SHA1 this is 4 + 10 = 14, so the smallest SRTCP packet there is 22 bytes.
  const auto trailer = kSrtcpIndexSize + cipher.tag_size();
  if (packet.size() < kRtcpHeaderSize + trailer || packet.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(SrtpError(SrtpError::Kind::BadPacket,
                                     fmt::format("srtp: unprotect rtcp: {} bytes is no SRTCP packet", packet.size())));
  }
  // The index word's position comes from the cipher. Masking off kSrtcpEncrypted leaves the index
  // for the replay check, while open_rtcp gets the whole word.
  const auto word = base::wire::u32(packet, cipher.index_word_offset(packet.size()));
  const std::uint64_t index = word & ~kSrtcpEncrypted;
  const auto ssrc = base::wire::u32(packet, 4);
  auto* stream = find_ssrc(directions_->rtcp_received, ssrc);
  if (auto fresh = refuse_replay(to_check(stream ? &stream->window : nullptr, index)); !fresh) {
    return status_error(kOperation, fresh.error());
  }
  if (const auto opened = directions_->rtcp_in.open_rtcp(packet, ssrc, word); opened != PacketCipher::Opened::Ok) {
    return status_error(kOperation, opened_status(opened));
  }
  (stream ? *stream : directions_->rtcp_received.emplace_back(ssrc)).window.accept(index);
  // The plain size drops the index word and the tag.
  return packet.size() - trailer;
}

}  // namespace velto::webrtc::srtp
