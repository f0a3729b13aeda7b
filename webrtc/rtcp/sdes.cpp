/*
 * Reads and writes SDES packets. The header count gives the number of chunks; each is an SSRC
 * followed by type/length/text items, ended by a null octet and padding to a 32-bit boundary.
 * parse checks each length before reading, and serialize caps chunks at 31 and item text at 255
 * bytes.
 */
#include "webrtc/rtcp/sdes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "webrtc/rtp/byte_io.hpp"

namespace velto::webrtc::rtcp {

std::expected<Sdes, base::Error> Sdes::parse(std::span<const std::byte> packet) {
  auto body = packet_body(packet, kSdes, "sdes");
  if (!body) return std::unexpected(body.error());
  const std::size_t count = wire::u8(packet, 0) & 0x1fu;
  Sdes sdes;
  std::size_t at = 0;
  for (std::size_t c = 0; c < count; ++c) {
    if (at + 4 > body->size()) return rtcp_error("sdes", "chunk cut short");
    SdesChunk chunk{wire::u32(*body, at), {}};
    at += 4;
    // Items until a null octet; then padding up to the next 32-bit boundary.
    for (;;) {
      if (at >= body->size()) return rtcp_error("sdes", "item list not terminated");
      const auto type = wire::u8(*body, at);
      if (type == 0) {
        // at points at the null octet; this moves to the next multiple of 4 past it, so a null at
        // offset 10 or 11 resumes at 12, and one at 12 resumes at 16. The body starts on a word,
        // so body offsets keep packet alignment.
        at = (at + 4) & ~std::size_t{3};
        break;
      }
      if (at + 2 > body->size()) return rtcp_error("sdes", "item cut short");
      const std::size_t len = wire::u8(*body, at + 1);
      if (at + 2 + len > body->size()) return rtcp_error("sdes", "item text past the packet");
      const auto text = body->subspan(at + 2, len);
      chunk.items.push_back({type, std::string(reinterpret_cast<const char*>(text.data()), text.size())});
      at += 2 + len;
    }
    sdes.chunks.push_back(std::move(chunk));
  }
  // Bytes after the last counted chunk are ignored.
  return sdes;
}

void Sdes::serialize(std::vector<std::byte>& out) const {
  const auto n = std::min<std::size_t>(chunks.size(), 31);
  const auto start = begin_packet(out, static_cast<std::uint8_t>(n), kSdes);
  wire::Writer w(out);
  for (std::size_t c = 0; c < n; ++c) {
    const auto chunk_start = out.size();
    w.u32(chunks[c].ssrc);
    for (const auto& item : chunks[c].items) {
      const auto len = std::min<std::size_t>(item.text.size(), 255);
      w.u8(item.type);
      w.u8(static_cast<std::uint8_t>(len));
      w.bytes(std::as_bytes(std::span(item.text.data(), len)));
    }
    // The terminating null octet, then zeros to the word boundary.
    w.u8(0);
    while ((out.size() - chunk_start) % 4 != 0) w.u8(0);
  }
  // An SSRC plus one item with 4 text bytes is 10 bytes; the null makes 11 and one zero pads the
  // chunk to 12.
  end_packet(out, start);
}

std::string Sdes::debug() const {
  std::string out = "Sdes { chunks: [";
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    out += fmt::format("{}{{ ssrc: {:#010x}, items: [", c ? ", " : "", chunks[c].ssrc);
    for (std::size_t i = 0; i < chunks[c].items.size(); ++i) {
      out +=
          fmt::format("{}{}={}", i ? ", " : "", chunks[c].items[i].type, base::debug_quoted(chunks[c].items[i].text));
    }
    out += "] }";
  }
  return out + "] }";
}

}  // namespace velto::webrtc::rtcp
