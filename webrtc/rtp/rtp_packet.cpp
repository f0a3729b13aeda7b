/*
 * Turns raw bytes into an RtpPacketView whose spans point into those bytes, and builds packets the
 * other way. parse reads the fixed header, then the CSRC list, then an optional extension block,
 * and finally strips padding. The extension block is split by read_one_byte or read_two_byte,
 * chosen by its profile. extension() and rewrite_extension() both work on the elements parse
 * collects, so a view is only valid while the parsed bytes live. write_rtp writes only the
 * one-byte form, which rewrite_extension can then patch in place.
 */
#include "webrtc/rtp/rtp_packet.hpp"

#include <cassert>

#include <fmt/format.h>

#include "webrtc/rtp/byte_io.hpp"

namespace velto::webrtc::rtp {
namespace {

// Every error message is prefixed with "rtp: ".
std::unexpected<base::Error> fail(std::string_view what) {
  return std::unexpected(base::Error(fmt::format("rtp: {}", what)));
}

// RFC 8285 4.2: ID 0 is padding, ID 15 ends the block.
std::expected<void, base::Error> read_one_byte(std::span<const std::byte> block, std::vector<ExtensionElement>& out) {
  std::size_t i = 0;
  while (i < block.size()) {
    const auto b = wire::u8(block, i);
    if (b == 0) {
      ++i;
      continue;
    }
    const std::uint8_t id = b >> 4;
    // Bytes after an ID 15 byte are not read, and the block still counts as parsed.
    if (id == 15) break;
    // The low nibble stores length minus one: 0x12 is id 1 with 3 data bytes.
    const std::size_t len = (b & 0x0f) + 1u;
    // For example, a 4-byte block whose first byte claims 4 data bytes needs 5 bytes, so it fails.
    if (i + 1 + len > block.size()) return fail("header extension element past the block");
    out.push_back({id, block.subspan(i + 1, len)});
    i += 1 + len;
  }
  return {};
}

// RFC 8285 4.3: two-byte headers, length may be 0.
std::expected<void, base::Error> read_two_byte(std::span<const std::byte> block, std::vector<ExtensionElement>& out) {
  std::size_t i = 0;
  while (i < block.size()) {
    const auto id = wire::u8(block, i);
    if (id == 0) {
      ++i;
      continue;
    }
    // An id byte that is last in the block has no length byte to read.
    if (i + 2 > block.size()) return fail("header extension element past the block");
    // The length byte is the literal count, so 0 gives an element with an empty data span.
    const std::size_t len = wire::u8(block, i + 1);
    if (i + 2 + len > block.size()) return fail("header extension element past the block");
    out.push_back({id, block.subspan(i + 2, len)});
    i += 2 + len;
  }
  return {};
}

}  // namespace

std::expected<RtpPacketView, base::Error> RtpPacketView::parse(std::span<const std::byte> b) {
  if (b.size() < kFixedHeaderSize) return fail("packet shorter than the fixed header");
  const auto b0 = wire::u8(b, 0);
  // The top two bits hold the version.
  if ((b0 >> 6) != 2) return fail("version is not 2");
  RtpPacketView v;
  const bool padding = (b0 & 0x20) != 0;
  const bool extension = (b0 & 0x10) != 0;
  const std::size_t csrc_count = b0 & 0x0f;
  const auto b1 = wire::u8(b, 1);
  v.header.marker = (b1 & 0x80) != 0;
  v.header.payload_type = b1 & 0x7f;
  v.header.sequence_number = wire::u16(b, 2);
  v.header.timestamp = wire::u32(b, 4);
  v.header.ssrc = wire::u32(b, 8);
  std::size_t at = kFixedHeaderSize;
  // The CC field allows up to 15 CSRCs, so this needs up to 60 more bytes.
  if (b.size() < at + 4 * csrc_count) return fail("csrc list past the packet");
  for (std::size_t i = 0; i < csrc_count; ++i, at += 4) v.header.csrcs.push_back(wire::u32(b, at));
  if (extension) {
    if (b.size() < at + 4) return fail("extension header past the packet");
    v.extension_profile = wire::u16(b, at);
    // The length counts 32-bit words after the 4-byte extension header.
    const std::size_t words = wire::u16(b, at + 2);
    at += 4;
    if (b.size() < at + 4 * words) return fail("extension block past the packet");
    const auto block = b.subspan(at, 4 * words);
    at += 4 * words;
    if (v.extension_profile == kOneByteProfile) {
      if (auto ok = read_one_byte(block, v.extensions); !ok) return std::unexpected(ok.error());
    } else if ((v.extension_profile & 0xfff0) == 0x1000) {
      if (auto ok = read_two_byte(block, v.extensions); !ok) return std::unexpected(ok.error());
    }
  }
  v.header_size = at;
  std::size_t end = b.size();
  if (padding) {
    // RFC 3550 5.1: the last octet counts the padding, itself included.
    const auto count = wire::u8(b, b.size() - 1);
    // A count equal to all the bytes after the header is accepted and leaves an empty payload.
    if (count == 0 || count > b.size() - at) return fail("bad padding count");
    v.padding_size = count;
    end -= count;
  }
  v.payload = b.subspan(at, end - at);
  return v;
}

// If an id appears more than once, the first element wins.
std::optional<std::span<const std::byte>> RtpPacketView::extension(std::uint8_t id) const {
  for (const auto& e : extensions) {
    if (e.id == id) return e.data;
  }
  return std::nullopt;
}

std::string RtpPacketView::debug() const {
  std::string out = fmt::format(
      "RtpPacket {{ marker: {}, payload_type: {}, sequence_number: {}, timestamp: {}, ssrc: {:#010x}, csrcs: [",
      header.marker, header.payload_type, header.sequence_number, header.timestamp, header.ssrc);
  for (std::size_t i = 0; i < header.csrcs.size(); ++i)
    out += fmt::format("{}{:#010x}", i ? ", " : "", header.csrcs[i]);
  out += fmt::format("], extension_profile: {:#06x}, extensions: [", extension_profile);
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    out += fmt::format("{}{}:", i ? ", " : "", extensions[i].id);
    for (auto byte : extensions[i].data) out += fmt::format("{:02x}", std::to_integer<unsigned>(byte));
  }
  out +=
      fmt::format("], header_size: {}, payload: {} bytes, padding: {} }}", header_size, payload.size(), padding_size);
  return out;
}

void write_rtp(const RtpHeader& h, std::span<const ExtensionElement> extensions,
               std::span<const std::span<const std::byte>> payload, std::vector<std::byte>& out) {
  assert(h.csrcs.size() <= 15);
  assert(h.payload_type < 128);
  wire::Writer w(out);
  // Sets version 2 with the padding bit clear. The X bit is set only with extensions, and the CSRC
  // count goes in the low four bits.
  w.u8(static_cast<std::uint8_t>(0x80 | (extensions.empty() ? 0 : 0x10) | h.csrcs.size()));
  w.u8(static_cast<std::uint8_t>((h.marker ? 0x80 : 0) | (h.payload_type & 0x7f)));
  w.u16(h.sequence_number);
  w.u32(h.timestamp);
  w.u32(h.ssrc);
  for (auto csrc : h.csrcs) w.u32(csrc);
  if (!extensions.empty()) {
    std::size_t block = 0;
    // Each element takes one header byte plus its data.
    for (const auto& e : extensions) block += 1 + e.data.size();
    // Rounds up to whole words. Elements of 2 and 1 bytes make 5 bytes, which is 2 words, so 3
    // zero bytes are appended below. A reader skips them as padding.
    const std::size_t words = (block + 3) / 4;
    w.u16(kOneByteProfile);
    w.u16(static_cast<std::uint16_t>(words));
    for (const auto& e : extensions) {
      assert(e.id >= 1 && e.id <= 14 && !e.data.empty() && e.data.size() <= 16);
      // The stored length is one less than the data size.
      w.u8(static_cast<std::uint8_t>((e.id << 4) | (e.data.size() - 1)));
      w.bytes(e.data);
    }
    w.zeros(words * 4 - block);
  }
  for (const auto& piece : payload) w.bytes(piece);
}

// Re-parses the packet to find the element. The data is replaced only when the sizes match, so no
// offset or length field moves.
bool rewrite_extension(std::span<std::byte> packet, std::uint8_t id, std::span<const std::byte> data) {
  auto view = RtpPacketView::parse(packet);
  if (!view || view->extension_profile != kOneByteProfile) return false;
  for (const auto& e : view->extensions) {
    if (e.id == id && e.data.size() == data.size()) {
      // The offset can be taken from the data pointer because the view's spans point into
      // `packet`.
      const auto offset = static_cast<std::size_t>(e.data.data() - packet.data());
      std::copy(data.begin(), data.end(), packet.begin() + static_cast<std::ptrdiff_t>(offset));
      return true;
    }
  }
  return false;
}

bool is_rtcp_packet(std::span<const std::byte> b) {
  if (b.size() < 2) return false;
  const auto b0 = wire::u8(b, 0);
  const auto b1 = wire::u8(b, 1);
  // A first byte of 128..191 means version bits 10. A second byte of 192..223 covers RTCP types
  // such as SR (200) and RR (201).
  return b0 >= 128 && b0 <= 191 && b1 >= 192 && b1 <= 223;
}

}  // namespace velto::webrtc::rtp
