#pragma once
// A STUN message (RFC 5389 / RFC 8489) with the attributes ICE uses: parse
// from a datagram, build, serialize with MESSAGE-INTEGRITY (HMAC-SHA1,
// short-term credentials) and FINGERPRINT (CRC-32), and a debug form.
//
// Bytes come from peers: parse() checks every length and returns an error
// value for anything malformed; the typed getters return nothing for a
// missing or malformed attribute. Nothing here asserts on input.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "webrtc/crypto/hmac_sha1.hpp"
#include "webrtc/net/endpoint.hpp"

namespace velto::webrtc::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kIntegritySize = 20;  // HMAC-SHA1

using TransactionId = std::array<std::byte, 12>;

// Twelve bytes from the cryptographic random source (RFC 5389 section 6:
// transaction ids must be uniformly random so that answers cannot be forged
// by guessing).
TransactionId random_transaction_id();
std::string to_hex(const TransactionId& id);

enum class Class : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };
inline constexpr std::uint16_t kBinding = 0x001;

struct MessageType {
  std::uint16_t method = kBinding;  // 12 bits
  Class cls = Class::Request;

  // The 14-bit wire form with the class bits C1 and C0 interleaved between
  // the method bits (RFC 5389 section 6).
  std::uint16_t wire() const;
  static MessageType from_wire(std::uint16_t wire);
  friend bool operator==(const MessageType&, const MessageType&) = default;
};

inline constexpr MessageType kBindingRequest{kBinding, Class::Request};
inline constexpr MessageType kBindingIndication{kBinding, Class::Indication};
inline constexpr MessageType kBindingSuccess{kBinding, Class::Success};
inline constexpr MessageType kBindingError{kBinding, Class::Error};

// Attribute types (RFC 5389 section 18.2, RFC 8445 section 16.1). Types below
// 0x8000 are comprehension-required.
namespace attr {
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kUnknownAttributes = 0x000A;
inline constexpr std::uint16_t kRealm = 0x0014;
inline constexpr std::uint16_t kNonce = 0x0015;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kPriority = 0x0024;
inline constexpr std::uint16_t kUseCandidate = 0x0025;
inline constexpr std::uint16_t kSoftware = 0x8022;
inline constexpr std::uint16_t kFingerprint = 0x8028;
inline constexpr std::uint16_t kIceControlled = 0x8029;
inline constexpr std::uint16_t kIceControlling = 0x802A;

inline constexpr bool comprehension_required(std::uint16_t type) { return type < 0x8000; }
}  // namespace attr

struct Attribute {
  std::uint16_t type = 0;
  std::vector<std::byte> value;
  // The bytes that pad a value to a multiple of four. Senders may fill them
  // with anything and they are covered by MESSAGE-INTEGRITY and FINGERPRINT,
  // so a parsed message keeps them; built attributes pad with zeros.
  std::array<std::byte, 3> padding{};
};

struct ErrorCode {
  std::uint16_t code = 0;  // 300..699
  std::string reason;
  friend bool operator==(const ErrorCode&, const ErrorCode&) = default;
};

enum class Integrity { Ok, Missing, Mismatch };

// HMAC-SHA1 keyed once with a MESSAGE-INTEGRITY key. An ICE agent keeps one
// per password, so that each check it signs or verifies costs the hash alone.
// One thread at a time.
class IntegrityKey {
 public:
  explicit IntegrityKey(std::span<const std::byte> key);

  // HMAC-SHA1 of `data`. All zeros if OpenSSL failed, which no peer's MAC
  // matches.
  std::array<std::byte, kIntegritySize> mac(std::span<const std::byte> data);

 private:
  std::optional<crypto::HmacSha1> hmac_;
};

class Message {
 public:
  Message(MessageType type, const TransactionId& id) : type_(type), id_(id) {}

  // Parses one datagram. Rejects: fewer than 20 bytes, a first byte with
  // either top bit set, a length field that is not a multiple of 4 or does
  // not match the datagram, a wrong magic cookie, an attribute that overruns
  // the message, a MESSAGE-INTEGRITY of the wrong size, a FINGERPRINT that
  // is not the last attribute or does not match. Attributes after
  // MESSAGE-INTEGRITY other than FINGERPRINT are ignored (RFC 5389 15.4).
  static std::expected<Message, base::Error> parse(std::span<const std::byte> datagram);

  MessageType type() const { return type_; }
  const TransactionId& transaction_id() const { return id_; }
  const std::vector<Attribute>& attributes() const { return attributes_; }
  // The first attribute of that type, or null.
  const Attribute* find(std::uint16_t type) const;

  // Typed getters: nothing when the attribute is missing or malformed.
  std::optional<net::Endpoint> xor_mapped_address() const;
  std::optional<net::Endpoint> mapped_address() const;
  std::optional<std::string_view> username() const;
  std::optional<std::uint32_t> priority() const;
  bool use_candidate() const { return find(attr::kUseCandidate) != nullptr; }
  std::optional<std::uint64_t> ice_controlling() const;
  std::optional<std::uint64_t> ice_controlled() const;
  std::optional<ErrorCode> error_code() const;
  std::optional<std::vector<std::uint16_t>> unknown_attributes() const;

  void add(std::uint16_t type, std::span<const std::byte> value);
  void add_xor_mapped_address(const net::Endpoint& endpoint);
  void add_mapped_address(const net::Endpoint& endpoint);
  void add_username(std::string_view username);
  void add_priority(std::uint32_t priority);
  void add_use_candidate();
  void add_ice_controlling(std::uint64_t tie_breaker);
  void add_ice_controlled(std::uint64_t tie_breaker);
  void add_error_code(const ErrorCode& error);
  void add_unknown_attributes(std::span<const std::uint16_t> types);

  // For a parsed message: its MESSAGE-INTEGRITY checked with `key` over the
  // bytes as they were received. A built message reports Missing.
  Integrity check_integrity(IntegrityKey& key) const;
  Integrity check_integrity(std::span<const std::byte> key) const;
  // A parsed message carried a FINGERPRINT (parse() checked its value).
  bool had_fingerprint() const { return had_fingerprint_; }

  // The wire form: header, the attributes in order, then MESSAGE-INTEGRITY
  // keyed with `integrity_key` when one is given, then FINGERPRINT when
  // asked. Integrity and fingerprint attributes a parsed message holds are
  // not copied: they are computed anew.
  std::vector<std::byte> serialize(std::optional<std::span<const std::byte>> integrity_key = std::nullopt,
                                   bool fingerprint = false) const;
  std::vector<std::byte> serialize(IntegrityKey& integrity_key, bool fingerprint) const;

  // StunMessage { type: Binding Request, transaction: <hex>, attributes: [...] }
  std::string debug() const;

 private:
  std::vector<std::byte> serialize_with(IntegrityKey* integrity_key, bool fingerprint) const;

  MessageType type_;
  TransactionId id_;
  std::vector<Attribute> attributes_;
  // Parsed messages with MESSAGE-INTEGRITY: the bytes the HMAC covers (up to
  // the attribute, with the header length adjusted as RFC 5389 15.4 says)
  // and the HMAC received.
  std::vector<std::byte> integrity_input_;
  std::optional<std::array<std::byte, kIntegritySize>> received_integrity_;
  bool had_fingerprint_ = false;
};

// Cheap checks before a full parse, for the demultiplexer. The header of a
// STUN message: at least 20 bytes, top two bits zero, a length field that is a
// multiple of 4 and matches the datagram, and the magic cookie.
bool has_stun_header(std::span<const std::byte> datagram);
// A Binding success by its first two bytes, on at least a header's length:
// the test a socket runs on every datagram before it parses one as an answer.
bool is_binding_success(std::span<const std::byte> datagram);
// The transaction id of a datagram with a STUN header.
std::optional<TransactionId> peek_transaction_id(std::span<const std::byte> datagram);

// The MESSAGE-INTEGRITY key of ICE's short-term credentials: the password's
// bytes (SASLprep leaves ICE passwords, which are ice-chars only, unchanged).
inline std::span<const std::byte> short_term_key(std::string_view password) {
  return std::as_bytes(std::span(password.data(), password.size()));
}

}  // namespace velto::webrtc::stun
