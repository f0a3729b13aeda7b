/*
 * Turns an AV1 temporal unit into RTP payloads. parse_obus walks the OBUs, drops the types the
 * payload format leaves out, and records each kept OBU as an Element whose header is rewritten
 * without its size field. packetize then fills payloads of at most max_payload_ bytes greedily
 * with element bytes, splitting an element across payloads when needed. It writes each payload
 * into a PacketizedFrame as an aggregation header, lengths and generated headers, plus slices of
 * the frame.
 */
#include <algorithm>
#include <array>

#include "webrtc/rtp/packetizer.hpp"

namespace velto::webrtc::rtp {
namespace {

// AV1 bitstream 6.2.2 OBU types.
constexpr std::uint8_t kSequenceHeader = 1;
constexpr std::uint8_t kTemporalDelimiter = 2;
constexpr std::uint8_t kTileList = 8;
constexpr std::uint8_t kPadding = 15;

// One OBU as it goes on the wire: its header with obu_has_size_field
// cleared (and its extension byte), then its payload from the frame.
struct Element {
  // Byte 0 is the original header with bit 0x02 cleared; byte 1 is the extension byte when
  // header_size is 2.
  std::array<std::byte, 2> header;
  std::size_t header_size;
  std::size_t payload_offset;
  std::size_t payload_size;
  std::size_t size() const { return header_size + payload_size; }
};

// A stretch of one element's wire bytes placed in a packet. `from` and `size` count from the start
// of the rewritten header, not from the frame.
struct Chunk {
  std::size_t element;
  std::size_t from;
  std::size_t size;
};

// Bytes LEB128 needs for a value at 7 bits per byte: 127 needs 1, 128 needs 2, 16384 needs 3.
std::size_t leb128_size(std::size_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

void write_leb128(PacketizedFrame& out, std::size_t value) {
  // Ten 7-bit groups cover any 64-bit value.
  std::array<std::byte, 10> bytes{};
  std::size_t n = 0;
  do {
    auto b = static_cast<std::uint8_t>(value & 0x7f);
    value >>= 7;
    // Every byte except the last carries the continuation bit: 300 becomes 0xac 0x02.
    if (value != 0) b |= 0x80;
    bytes[n++] = std::byte{b};
  } while (value != 0);
  out.add_generated(std::span<const std::byte>(bytes.data(), n));
}

// AV1 bitstream 4.10.5: at most 8 bytes, value below 2^32.
std::expected<std::pair<std::size_t, std::size_t>, base::Error> read_leb128(std::span<const std::byte> d,
                                                                            std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    // Running out of data before a byte without the continuation bit falls through to the error.
    if (at + i >= d.size()) break;
    const auto b = std::to_integer<std::uint8_t>(d[at + i]);
    value |= std::uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) {
      // Returns the value and the number of bytes it took; values of 2^32 or more are refused.
      if (value > 0xffffffffULL) break;
      return std::pair{static_cast<std::size_t>(value), i + 1};
    }
  }
  return std::unexpected(base::Error("av1: bad obu_size"));
}

struct Parsed {
  std::vector<Element> elements;
  bool sequence_header = false;
};

std::expected<Parsed, base::Error> parse_obus(std::span<const std::byte> d) {
  Parsed out;
  std::size_t pos = 0;
  while (pos < d.size()) {
    const auto h = std::to_integer<std::uint8_t>(d[pos]);
    if (h & 0x80) return std::unexpected(base::Error("av1: obu_forbidden_bit set"));
    // obu_type is in bits 6..3; bit 2 flags the extension byte and bit 1 the size field.
    const std::uint8_t type = (h >> 3) & 0x0f;
    const bool extension = (h & 0x04) != 0;
    const bool has_size = (h & 0x02) != 0;
    // Clears obu_has_size_field in the copied header, because the aggregation form carries lengths
    // itself.
    Element e{{std::byte(h & ~0x02), std::byte{0}}, extension ? 2u : 1u, 0, 0};
    if (pos + e.header_size > d.size()) return std::unexpected(base::Error("av1: obu header past the end"));
    if (extension) e.header[1] = d[pos + 1];
    std::size_t at = pos + e.header_size;
    if (has_size) {
      auto size = read_leb128(d, at);
      if (!size) return std::unexpected(size.error());
      at += size->second;
      // Comparing against the bytes left, rather than adding at and size, keeps a huge size from
      // overflowing the sum.
      if (size->first > d.size() - at) return std::unexpected(base::Error("av1: obu_size past the end"));
      e.payload_size = size->first;
    } else {
      e.payload_size = d.size() - at;  // without a size field the OBU runs to the end
    }
    e.payload_offset = at;
    pos = at + e.payload_size;
    // The payload format drops temporal delimiters and tile lists; padding carries nothing.
    if (type == kTemporalDelimiter || type == kTileList || type == kPadding) continue;
    if (type == kSequenceHeader) out.sequence_header = true;
    out.elements.push_back(e);
  }
  return out;
}

// Payload size of a packet whose chunks are `before` (length-prefixed)
// plus a last chunk of `last` bytes; W=0 from four elements on.
std::size_t with_last(std::size_t header_and_before, std::size_t count, std::size_t last) {
  // For example, 10 bytes used, 4 chunks and a last chunk of 200 gives 10 + 2 + 200 = 212.
  return header_and_before + (count > 3 ? leb128_size(last) : 0) + last;
}

}  // namespace

Av1Packetizer::Av1Packetizer(std::size_t max_payload) : max_payload_(std::max(max_payload, kMinMaxPayload)) {}

std::expected<PacketizedFrame, base::Error> Av1Packetizer::packetize(SharedBytes frame, bool keyframe) const {
  if (!frame) return std::unexpected(base::Error("av1: no frame"));
  if (frame.size() > kMaxFrameSize) return std::unexpected(base::Error("av1: frame too large"));
  auto parsed = parse_obus(frame.span());
  if (!parsed) return std::unexpected(parsed.error());
  const auto& elements = parsed->elements;

  // Greedy filling: whole elements while they fit, then a fragment that
  // fills the packet; a fragment continues in the next packet (Y, then Z).
  std::vector<std::vector<Chunk>> packets;
  std::vector<Chunk> current;
  std::size_t used = 1;  // aggregation header plus every chunk with its length
  auto close = [&] {
    packets.push_back(std::move(current));
    current.clear();
    used = 1;
  };
  for (std::size_t e = 0; e < elements.size(); ++e) {
    const auto total = elements[e].size();
    std::size_t pos = 0;
    while (pos < total) {
      const auto count = current.size() + 1;
      const auto remaining = total - pos;
      // The whole remainder fits as this packet's last chunk.
      if (with_last(used, count, remaining) <= max_payload_) {
        current.push_back({e, pos, remaining});
        // Each chunk is counted with its length prefix, because a later chunk makes it a non-last
        // chunk, and non-last chunks always carry one.
        used += leb128_size(remaining) + remaining;
        pos = total;
        continue;
      }
      // Otherwise it steps down to the largest fragment that still fits, since the size of the
      // length prefix depends on the fragment's size.
      std::size_t fit = used < max_payload_ ? max_payload_ - used : 0;
      while (fit > 0 && with_last(used, count, fit) > max_payload_) --fit;
      // With no room even for one byte, the packet is closed and the same remainder is retried in
      // a fresh one.
      if (fit == 0) {
        close();
        continue;
      }
      current.push_back({e, pos, fit});
      pos += fit;
      // A fragment always ends its packet, so the rest of the element starts the next one.
      close();
    }
  }
  if (!current.empty()) close();

  PacketizedFrame out(frame);
  for (std::size_t p = 0; p < packets.size(); ++p) {
    const auto& chunks = packets[p];
    const auto& first = chunks.front();
    const auto& last = chunks.back();
    // Z means the first chunk continues an element from the previous packet; Y means the last
    // chunk's element goes on in the next.
    const bool z = first.from > 0;
    const bool y = last.from + last.size < elements[last.element].size();
    // W holds the chunk count when it is 1..3, and then the last chunk has no length prefix; W = 0
    // means every chunk has one.
    const std::uint8_t w = chunks.size() <= 3 ? static_cast<std::uint8_t>(chunks.size()) : 0;
    const bool n = p == 0 && keyframe && parsed->sequence_header;
    out.begin_payload();
    // Aggregation header: Z is 0x80, Y is 0x40, W takes bits 5..4 and N is 0x08.
    out.add_generated(std::byte((z ? 0x80 : 0) | (y ? 0x40 : 0) | (w << 4) | (n ? 0x08 : 0)));
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      const auto& chunk = chunks[c];
      const auto& el = elements[chunk.element];
      if (w == 0 || c + 1 < chunks.size()) write_leb128(out, chunk.size);
      const auto end = chunk.from + chunk.size;
      // A chunk may start inside the rewritten header and run on into the payload. With
      // header_size 2, from 1 and size 5, it writes header byte 1 and then payload bytes 0..3 of
      // the frame.
      if (chunk.from < el.header_size) {
        const auto header_end = std::min(end, el.header_size);
        out.add_generated(std::span<const std::byte>(el.header).subspan(chunk.from, header_end - chunk.from));
      }
      if (end > el.header_size) {
        const auto from = std::max(chunk.from, el.header_size) - el.header_size;
        out.add_frame_slice(el.payload_offset + from, end - el.header_size - from);
      }
    }
    // Only the frame's last payload carries the marker.
    out.end_payload(p + 1 == packets.size());
  }
  return out;
}

}  // namespace velto::webrtc::rtp
