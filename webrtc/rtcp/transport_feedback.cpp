/*
 * Parses, builds and writes transport-wide congestion control feedback. parse() reads the 16 fixed
 * bytes, decodes status chunks until they cover the packet status count, then reads one receive
 * delta per received packet in the same order. It keeps the raw chunks, so serialize() writes a
 * parsed message back as it came. To build a message, fill packets, call encode_chunks() and then
 * serialize(). arrival_times_us() adds the deltas onto the reference time.
 */
#include "webrtc/rtcp/transport_feedback.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "webrtc/rtp/byte_io.hpp"

namespace velto::webrtc::rtcp {
namespace {

using Status = TransportFeedback::Status;

constexpr std::string_view kName = "transport feedback";

// Appends the statuses one chunk describes, never more than `left`.
std::expected<void, base::Error> decode_chunk(std::uint16_t chunk, std::size_t left, std::vector<Status>& out) {
  // Only two-bit symbols can be 3, which names no Status, so a chunk holding one fails the whole
  // parse.
  auto add = [&](unsigned symbol) -> std::expected<void, base::Error> {
    if (symbol == 3) return rtcp_error(kName, "reserved packet status");
    out.push_back(static_cast<Status>(symbol));
    return {};
  };
  if ((chunk & 0x8000) == 0) {
    // Run length chunk: T=0, S (2 bits), run length (13 bits).
    const unsigned symbol = (chunk >> 13) & 3;
    // Clamping to `left` stops a run that overshoots the status count from adding extra statuses:
    // a run of 100 with 5 left adds 5.
    const std::size_t run = std::min<std::size_t>(chunk & 0x1fff, left);
    // parse always passes a positive `left`, so run is zero only when the chunk's own length field
    // is zero.
    if (run == 0) return rtcp_error(kName, "empty run length chunk");
    for (std::size_t i = 0; i < run; ++i) {
      if (auto ok = add(symbol); !ok) return ok;
    }
  } else if ((chunk & 0x4000) == 0) {
    // Status vector chunk of 14 one-bit symbols.
    for (std::size_t i = 0; i < 14 && i < left; ++i) {
      // Symbol i sits at bit 13 - i, first symbol highest. One bit can only say not received (0)
      // or small delta (1).
      if (auto ok = add((chunk >> (13 - i)) & 1); !ok) return ok;
    }
  } else {
    // Status vector chunk of 7 two-bit symbols.
    for (std::size_t i = 0; i < 7 && i < left; ++i) {
      // Symbol i takes bits 13-2i and 12-2i, so the first sits just below the two type bits.
      if (auto ok = add((chunk >> (12 - 2 * i)) & 3); !ok) return ok;
    }
  }
  return {};
}

}  // namespace

std::expected<TransportFeedback, base::Error> TransportFeedback::parse(std::span<const std::byte> packet) {
  auto body = packet_body(packet, kRtpFeedback, kName);
  if (!body) return std::unexpected(body.error());
  // The low five bits of the first byte are FMT; only format 15 is this message.
  if ((wire::u8(packet, 0) & 0x1f) != kFormat) return rtcp_error(kName, "not format 15");
  const auto b = *body;
  if (b.size() < 16) return rtcp_error(kName, "shorter than its fixed fields");
  TransportFeedback f;
  f.sender_ssrc = wire::u32(b, 0);
  f.media_ssrc = wire::u32(b, 4);
  f.base_sequence = wire::u16(b, 8);
  const std::size_t status_count = wire::u16(b, 10);
  const auto ref = wire::u24(b, 12);
  // Sign-extends the 24-bit reference time, so 0xffffff becomes -1.
  f.reference_time = (ref & 0x800000) ? static_cast<std::int32_t>(ref | 0xff000000u) : static_cast<std::int32_t>(ref);
  f.feedback_count = wire::u8(b, 15);

  std::vector<Status> statuses;
  std::size_t at = 16;
  // Chunks are read until they describe exactly status_count statuses, because decode_chunk trims
  // the last chunk to what is still missing.
  while (statuses.size() < status_count) {
    if (at + 2 > b.size()) return rtcp_error(kName, "packet status chunks cut short");
    const auto chunk = wire::u16(b, at);
    at += 2;
    f.chunks.push_back(chunk);
    if (auto ok = decode_chunk(chunk, status_count - statuses.size(), statuses); !ok) {
      return std::unexpected(ok.error());
    }
  }
  f.packets.reserve(statuses.size());
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // Sequence numbers wrap modulo 2^16 from base_sequence: base 65535 with i = 1 gives 0.
    Packet p{static_cast<std::uint16_t>(f.base_sequence + i), statuses[i], 0};
    if (p.status == Status::SmallDelta) {
      if (at + 1 > b.size()) return rtcp_error(kName, "receive deltas cut short");
      // A small delta is one unsigned byte, 0..255 ticks of 250 µs.
      p.delta = wire::u8(b, at);
      at += 1;
    } else if (p.status == Status::LargeDelta) {
      if (at + 2 > b.size()) return rtcp_error(kName, "receive deltas cut short");
      // A large delta is two bytes read as signed, so it can go backwards in time.
      p.delta = static_cast<std::int16_t>(wire::u16(b, at));
      at += 2;
    }
    f.packets.push_back(p);
  }
  // What is left is zero padding up to the word boundary.
  return f;
}

void TransportFeedback::encode_chunks() {
  chunks.clear();
  const auto n = packets.size();
  std::size_t i = 0;
  while (i < n) {
    const auto symbol = static_cast<unsigned>(packets[i].status);
    std::size_t run = 1;
    while (i + run < n && run < 0x1fff && packets[i + run].status == packets[i].status) ++run;
    // A run of 7 or more becomes a run length chunk: T is 0, the status goes in bits 14..13 and
    // the length in the low 13 bits.
    if (run >= 7) {
      chunks.push_back(static_cast<std::uint16_t>((symbol << 13) | run));
      i += run;
      continue;
    }
    bool large = false;
    // Looks at the next 14 packets; any large delta forces the two-bit form, since one bit cannot
    // express it.
    for (std::size_t k = i; k < std::min(n, i + 14); ++k) large |= packets[k].status == Status::LargeDelta;
    if (!large) {
      std::uint16_t chunk = 0x8000;
      for (std::size_t k = 0; k < 14 && i + k < n; ++k) {
        chunk |= static_cast<std::uint16_t>(static_cast<unsigned>(packets[i + k].status) << (13 - k));
      }
      chunks.push_back(chunk);
      // On the last chunk i may pass n. The unused low bits stay 0, and parse ignores them because
      // it stops at the status count.
      i += 14;
    } else {
      std::uint16_t chunk = 0xc000;
      for (std::size_t k = 0; k < 7 && i + k < n; ++k) {
        chunk |= static_cast<std::uint16_t>(static_cast<unsigned>(packets[i + k].status) << (12 - 2 * k));
      }
      chunks.push_back(chunk);
      i += 7;
    }
  }
}

void TransportFeedback::serialize(std::vector<std::byte>& out) const {
  const auto start = begin_packet(out, kFormat, kRtpFeedback);
  wire::Writer w(out);
  w.u32(sender_ssrc);
  w.u32(media_ssrc);
  w.u16(base_sequence);
  w.u16(static_cast<std::uint16_t>(std::min<std::size_t>(packets.size(), 0xffff)));
  // Writes only the low 24 bits in two's complement, which parse sign-extends back.
  w.u24(static_cast<std::uint32_t>(reference_time) & 0xffffff);
  w.u8(feedback_count);
  for (const auto chunk : chunks) w.u16(chunk);
  for (const auto& p : packets) {
    if (p.status == Status::SmallDelta) {
      // Deltas are clamped to the range each width can hold rather than wrapped.
      w.u8(static_cast<std::uint8_t>(std::clamp(p.delta, 0, 255)));
    } else if (p.status == Status::LargeDelta) {
      w.u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(p.delta, -32768, 32767))));
    }
  }
  while ((out.size() - start) % 4 != 0) w.u8(0);
  end_packet(out, start);
}

std::vector<std::optional<std::int64_t>> TransportFeedback::arrival_times_us() const {
  std::vector<std::optional<std::int64_t>> out;
  out.reserve(packets.size());
  // reference_time counts 64 ms units (64,000 µs each) and each delta adds 250 µs ticks. Reference
  // 2 with deltas 4 and 8 gives 129,000 and then 131,000.
  std::int64_t t = std::int64_t{reference_time} * 64000;
  for (const auto& p : packets) {
    // A lost packet gets no time and does not move t, so the next received delta counts from the
    // last received packet.
    if (p.status == Status::NotReceived) {
      out.emplace_back();
      continue;
    }
    t += std::int64_t{p.delta} * 250;
    out.emplace_back(t);
  }
  return out;
}

std::string TransportFeedback::debug() const {
  std::string out = fmt::format(
      "TransportFeedback {{ sender_ssrc: {:#010x}, media_ssrc: {:#010x}, base_sequence: {}, reference_time: {}, "
      "feedback_count: {}, chunks: [",
      sender_ssrc, media_ssrc, base_sequence, reference_time, feedback_count);
  for (std::size_t i = 0; i < chunks.size(); ++i) out += fmt::format("{}{:#06x}", i ? ", " : "", chunks[i]);
  out += "], packets: [";
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto& p = packets[i];
    out += fmt::format("{}{}:{}", i ? ", " : "", p.sequence_number,
                       p.status == Status::NotReceived ? std::string("lost") : fmt::format("{}", p.delta));
  }
  return out + "] }";
}

}  // namespace velto::webrtc::rtcp
