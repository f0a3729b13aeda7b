// The published test vectors of SRTP: RFC 3711's AES-CM keystream and key
// derivation, RFC 7714's AEAD_AES_128_GCM packets for SRTP and SRTCP.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/wire.hpp"
#include "tests/webrtc/srtp_test_packets.hpp"
#include "webrtc/srtp/packet_cipher.hpp"
#include "webrtc/srtp/srtp_cipher.hpp"

namespace velto::webrtc::srtp {
namespace {

using test::hex_bytes;

// Views the first kAesKeySize bytes as a fixed-size span; `bytes` must hold at least that many.
std::span<const std::byte, kAesKeySize> aes_key(const std::vector<std::byte>& bytes) {
  return std::span<const std::byte>(bytes).first<kAesKeySize>();
}

// The IV's last two bytes are zero, so the block counter starts at zero in its low 16 bits.
TEST(SrtpVectors, AesCmKeystreamOfRfc3711) {
  const auto key = hex_bytes("2B7E151628AED2A6ABF7158809CF4F3C");
  auto ctr = AesCtr::create(aes_key(key));
  ASSERT_TRUE(ctr) << ctr.error();
  std::array<std::byte, AesCtr::kIvSize> iv;
  const auto offset = hex_bytes("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000");
  std::copy(offset.begin(), offset.end(), iv.begin());
  // One run over 0xFF02 blocks: the counter's low 16 bits carry through.
  std::vector<std::byte> stream(16 * 0xFF02);
  // The buffer is all zero bytes, so encrypting it gives the bare keystream. A single call over
  // 0xFF02 blocks takes the counter up to 0xFF01 without restarting.
  ASSERT_TRUE(ctr->apply(iv, stream, stream.data()));
  struct Row {
    std::size_t block;
    const char* keystream;
  };
  // Three blocks at the start and three around 0xFF00 check the counter's increment over many
  // blocks.
  const Row rows[] = {
      {0x0000, "E03EAD0935C95E80E166B16DD92B4EB4"}, {0x0001, "D23513162B02D0F72A43A2FE4A5F97AB"},
      {0x0002, "41E95B3BB0A2E8DD477901E4FCA894C0"}, {0xFEFF, "EC8CDF7398607CB0F2D21675EA9EA1E4"},
      {0xFF00, "362B7C3C6773516318A077D7FC5073AE"}, {0xFF01, "6A2CC3787889374FBEB4C81B17BA6C44"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.block);
    // The 16 bytes of block `row.block`.
    const std::vector<std::byte> block(stream.begin() + 16 * row.block, stream.begin() + 16 * (row.block + 1));
    EXPECT_EQ(block, hex_bytes(row.keystream));
  }
}

// Each label derives one session key from the same master key and salt. The length of `out` sets
// how many bytes are derived.
TEST(SrtpVectors, KeyDerivationOfRfc3711) {
  const auto master_key = hex_bytes("E1D1A04BBDFB00F95C07463AF37BB78B");
  const auto master_salt = hex_bytes("0EC675AD498AFEEBB6960B3AABE6");
  struct Row {
    const char* name;
    std::uint8_t label;
    const char* expected;
  };
  const Row rows[] = {
      {"cipher key", 0x00, "C61E7A93744F39EE10734AFE3FF7A087"},
      {"cipher salt", 0x02, "30CBBC08863D8C85D49DB34A9AE1"},
      // The RFC's long authentication key: more than one PRF block.
      {"auth key", 0x01,
       "CEBE321F6FF7716B6FD4AB49AF256A156D38BAA48F0A0ACF3C34E2359E6CDBCE"
       "E049646C43D9327AD175578EF72270986371C10C9A369AC2F94A8C5FBCDDDC25"
       "6D6E919A48B610EF17C2041E474035766B68642C59BBFC2F34DB60DBDFB2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto expected = hex_bytes(row.expected);
    std::vector<std::byte> out(expected.size());
    ASSERT_TRUE(derive_session_key(aes_key(master_key), master_salt, row.label, out));
    EXPECT_EQ(out, expected);
  }
}

// RFC 7714's examples use session keys as they are, without derivation.
struct GcmVector {
  const char* name;
  // Chooses seal_rtcp and open_rtcp over the RTP calls, and also chooses the SSRC.
  bool rtcp;
  std::uint64_t index;  // SRTP: roll-over counter and sequence number; SRTCP: the SRTCP index
  // Hex with spaces between the words, which hex_bytes skips.
  const char* plain;
  const char* sealed;
};

class SrtpGcmVectors : public ::testing::TestWithParam<GcmVector> {};

// Each vector is sealed and must match byte for byte. It is then opened back to the plain bytes,
// and two single-bit changes must each be refused as Forged.
TEST_P(SrtpGcmVectors, SealAndOpenAsRfc7714) {
  const auto& vector = GetParam();
  const auto key = hex_bytes("000102030405060708090a0b0c0d0e0f");
  const auto salt = hex_bytes("517569642070726f2071756f");
  // Two ciphers from one key and salt, one per use.
  auto sealer = PacketCipher::create(SrtpProfile::AeadAes128Gcm, PacketCipher::Use::Seal, aes_key(key), salt, {});
  auto opener = PacketCipher::create(SrtpProfile::AeadAes128Gcm, PacketCipher::Use::Open, aes_key(key), salt, {});
  ASSERT_TRUE(sealer && opener);
  const auto plain = hex_bytes(vector.plain);
  const auto sealed = hex_bytes(vector.sealed);
  const auto ssrc = vector.rtcp ? 0x4d617273u : 0x5501a0b2u;

  // The output is sized to the sealed vector, which includes the tag and, for SRTCP, the index
  // word.
  std::vector<std::byte> out(sealed.size());
  // RTP seals with a 12-byte clear header and the full index. SRTCP takes only the 32-bit SRTCP
  // index.
  ASSERT_TRUE(vector.rtcp ? sealer->seal_rtcp(plain, ssrc, static_cast<std::uint32_t>(vector.index), out)
                          : sealer->seal_rtp(plain, 12, ssrc, vector.index, out));
  EXPECT_EQ(out, sealed);

  auto opened = sealed;
  // Reads the 32-bit word at the offset the cipher gives for this length; open_rtcp takes that
  // word as found in the packet.
  const auto word = base::wire::u32(opened, opener->index_word_offset(opened.size()));
  ASSERT_EQ(vector.rtcp ? opener->open_rtcp(opened, ssrc, word) : opener->open_rtp(opened, 12, ssrc, vector.index),
            PacketCipher::Opened::Ok);
  // Opening leaves the plain bytes in front, so cutting to the plain size must give them back.
  opened.resize(plain.size());
  EXPECT_EQ(opened, plain);

  // Any bit changed, in the clear header or the cipher text, is a forgery.
  for (const std::size_t at : {std::size_t{1}, std::size_t{20}}) {
    auto forged = sealed;
    forged[at] ^= std::byte{0x40};
    const auto forged_word = base::wire::u32(forged, opener->index_word_offset(forged.size()));
    EXPECT_EQ(
        vector.rtcp ? opener->open_rtcp(forged, ssrc, forged_word) : opener->open_rtp(forged, 12, ssrc, vector.index),
        PacketCipher::Opened::Forged);
  }
}

// One SRTP and one SRTCP vector under the same key and salt, with test names taken from `name`.
INSTANTIATE_TEST_SUITE_P(
    Rfc7714, SrtpGcmVectors,
    ::testing::Values(GcmVector{"srtp", false, 0xf17b,
                                "8040f17b 8041f8d3 5501a0b2 47616c6c 69612065 7374206f 6d6e6973 20646976"
                                "69736120 696e2070 61727465 73207472 6573",
                                "8040f17b 8041f8d3 5501a0b2 f24de3a3 fb34de6c acba861c 9d7e4bca be633bd5"
                                "0d294e6f 42a5f47a 51c7d19b 36de3adf 8833899d 7f27beb1 6a9152cf 765ee439 0cce"},
                      GcmVector{"srtcp", true, 0x5d4,
                                "81c8000d 4d617273 4e545031 4e545032 52545020 0000042a 0000e930 4c756e61"
                                "deadbeef deadbeef deadbeef deadbeef deadbeef",
                                "81c8000d 4d617273 63e94885 dcdab67c a727d766 2f6b7e99 7ff5c0f7 6c06f32d"
                                "c676a5f1 730d6fda 4ce09b46 86303ded 0bb9275b c84aa458 96cf4d2f c5abf872"
                                "45d9eade 800005d4"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto::webrtc::srtp
