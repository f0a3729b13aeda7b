#pragma once
// Plain RTP and RTCP packets for the SRTP tests, and the small steps every
// one of them takes (protect into a buffer with room, keys of a profile).

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "webrtc/srtp/srtp_session.hpp"

namespace velto::webrtc::srtp::test {

inline std::vector<std::byte> random_bytes(std::size_t n) {
  std::vector<std::byte> out(n);
  base::fill_random(out);
  return out;
}

inline std::vector<std::byte> hex_bytes(std::string_view hex) {
  std::vector<std::byte> out;
  int high = -1;
  for (const char c : hex) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) continue;  // spaces between the words
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<std::byte>(high << 4 | digit));
      high = -1;
    }
  }
  return out;
}

// A master key and salt of the profile.
inline std::vector<std::byte> random_master(SrtpProfile profile) {
  return random_bytes(srtp_master_key_length(profile) + srtp_master_salt_length(profile));
}

inline std::string profile_label(SrtpProfile profile) {
  return profile == SrtpProfile::AeadAes128Gcm ? "gcm" : "sha1_80";
}

struct RtpShape {
  std::uint16_t sequence = 0;
  std::size_t payload = 100;
  std::uint32_t ssrc = 0x11223344;
  std::uint8_t csrcs = 0;
  // A header extension of this many words (with its 4-byte head) when not 0.
  std::uint16_t extension_words = 0;
};

// Version 2, payload type 96, the marker bit off; the payload's bytes follow from its sequence number.
inline std::vector<std::byte> rtp_packet(const RtpShape& shape) {
  std::vector<std::byte> packet;
  auto put = [&packet](std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) packet.push_back(static_cast<std::byte>(value >> (8 * i)));
  };
  put(0x80u | (shape.extension_words ? 0x10u : 0u) | shape.csrcs, 1);
  put(96, 1);
  put(shape.sequence, 2);
  put(std::uint32_t{shape.sequence} * 3000, 4);
  put(shape.ssrc, 4);
  for (std::uint8_t i = 0; i < shape.csrcs; ++i) put(0xC0000000u + i, 4);
  if (shape.extension_words) {
    put(0xBEDE, 2);
    put(shape.extension_words, 2);
    for (std::uint16_t i = 0; i < shape.extension_words; ++i) put(0x10AB0000u + i, 4);
  }
  for (std::size_t i = 0; i < shape.payload; ++i) packet.push_back(static_cast<std::byte>(i * 13 + shape.sequence));
  return packet;
}

inline std::vector<std::byte> rtp_packet(std::uint16_t sequence, std::size_t payload, std::uint32_t ssrc = 0x11223344) {
  return rtp_packet({.sequence = sequence, .payload = payload, .ssrc = ssrc});
}

// A sender report of `ssrc` without report blocks, with `extra` bytes of
// profile extension behind it.
inline std::vector<std::byte> rtcp_sender_report(std::uint32_t ssrc = 0x11223344, std::size_t extra = 0) {
  std::vector<std::byte> packet(28 + extra);
  const auto words = static_cast<std::uint16_t>(packet.size() / 4 - 1);
  const unsigned char header[] = {0x80,
                                  200,
                                  static_cast<unsigned char>(words >> 8),
                                  static_cast<unsigned char>(words),
                                  static_cast<unsigned char>(ssrc >> 24),
                                  static_cast<unsigned char>(ssrc >> 16),
                                  static_cast<unsigned char>(ssrc >> 8),
                                  static_cast<unsigned char>(ssrc)};
  std::memcpy(packet.data(), header, sizeof header);
  for (std::size_t i = 8; i < packet.size(); ++i) packet[i] = static_cast<std::byte>(i);
  return packet;
}

// Protects `plain` into a buffer with room for the trailer; the protected bytes.
inline std::vector<std::byte> protect_rtp(SrtpSession& session, const std::vector<std::byte>& plain) {
  auto buffer = plain;
  buffer.resize(plain.size() + SrtpSession::kMaxRtpOverhead);
  auto size = session.protect_rtp(buffer, plain.size());
  EXPECT_TRUE(size) << size.error().message();
  buffer.resize(size.value_or(0));
  return buffer;
}

inline std::vector<std::byte> protect_rtcp(SrtpSession& session, const std::vector<std::byte>& plain) {
  auto buffer = plain;
  buffer.resize(plain.size() + SrtpSession::kMaxRtcpOverhead);
  auto size = session.protect_rtcp(buffer, plain.size());
  EXPECT_TRUE(size) << size.error().message();
  buffer.resize(size.value_or(0));
  return buffer;
}

}  // namespace velto::webrtc::srtp::test
