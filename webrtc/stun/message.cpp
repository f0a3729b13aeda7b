/*
 * Parses STUN datagrams into Message objects and builds their wire form. parse walks the
 * attributes once, verifying FINGERPRINT in place and saving the exact bytes MESSAGE-INTEGRITY
 * covers together with the received MAC, so check_integrity can verify later with any key. The
 * typed getters find the first attribute of a type and decode it through the attribute codecs,
 * turning errors into an empty optional; the add functions encode and append. serialize_with
 * writes the header and attributes, then MAC and fingerprint, fixing the length field before each
 * so every checksum covers the right length.
 */
#include "webrtc/stun/message.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/crypto.h>

#include "base/random.hpp"
#include "base/text.hpp"
#include "base/wire.hpp"
#include "webrtc/stun/attributes.hpp"
#include "webrtc/stun/crc32.hpp"

namespace velto::webrtc::stun {

namespace {

constexpr std::uint32_t kFingerprintXor = 0x5354554e;  // "STUN"
constexpr std::size_t kMaxUsername = 513;              // RFC 5389 15.3

// Writes the body length, excluding the 20-byte header, big-endian into bytes 2 and 3; the vector
// must already hold at least those bytes.
void set_length(std::vector<std::byte>& message, std::size_t body) {
  message[2] = std::byte((body >> 8) & 0xFF);
  message[3] = std::byte(body & 0xFF);
}

// The length field records the unpadded size while the value is padded to a multiple of four: 5
// bytes get 3 pad bytes, 8 bytes none. Pad bytes come from `padding` when it has them, which keeps
// a parsed message's bytes, otherwise zeros.
void append_attribute(std::vector<std::byte>& out, std::uint16_t type, std::span<const std::byte> value,
                      std::span<const std::byte> padding) {
  base::wire::append_u16(out, type);
  base::wire::append_u16(out, static_cast<std::uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  const auto pad = (4 - value.size() % 4) % 4;
  for (std::size_t i = 0; i < pad; ++i) out.push_back(i < padding.size() ? padding[i] : std::byte{0});
}

// Every method other than Binding prints the generic name.
std::string_view method_name(std::uint16_t method) { return method == kBinding ? "Binding" : "Method"; }

std::string_view class_name(Class cls) {
  switch (cls) {
    case Class::Request: return "Request";
    case Class::Indication: return "Indication";
    case Class::Success: return "Success";
    case Class::Error: return "Error";
  }
  // Reached only for a value outside the four enumerators; from_wire yields just two class bits,
  // so it never produces one.
  return "?";
}

// A view into the vector's storage, valid only while that vector lives unchanged.
std::string_view as_text(const std::vector<std::byte>& value) {
  return {reinterpret_cast<const char*>(value.data()), value.size()};
}

std::string hex(std::span<const std::byte> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", std::to_integer<unsigned>(b));
  return out;
}

// A value that fails to decode is shown with its error in angle brackets instead of failing the
// whole debug string; unlisted types show the type in hex and the value size.
std::string attribute_debug(const Attribute& a, const TransactionId& id) {
  const std::span<const std::byte> v = a.value;
  switch (a.type) {
    case attr::kMappedAddress:
    case attr::kXorMappedAddress: {
      const auto name = a.type == attr::kMappedAddress ? "MAPPED-ADDRESS" : "XOR-MAPPED-ADDRESS";
      auto ep = a.type == attr::kMappedAddress ? decode_address(v) : decode_xor_address(v, id);
      if (!ep) return fmt::format("{} <{}>", name, ep.error().message());
      return fmt::format("{} {}", name, net::to_string(*ep));
    }
    case attr::kUsername: return fmt::format("USERNAME {}", base::debug_quoted(as_text(a.value)));
    case attr::kSoftware: return fmt::format("SOFTWARE {}", base::debug_quoted(as_text(a.value)));
    case attr::kRealm: return fmt::format("REALM {}", base::debug_quoted(as_text(a.value)));
    case attr::kNonce: return fmt::format("NONCE {}", base::debug_quoted(as_text(a.value)));
    case attr::kMessageIntegrity: return fmt::format("MESSAGE-INTEGRITY {}", hex(v));
    case attr::kFingerprint: return fmt::format("FINGERPRINT {}", hex(v));
    case attr::kPriority: {
      auto p = decode_u32(v);
      return p ? fmt::format("PRIORITY {}", *p) : fmt::format("PRIORITY <{}>", p.error().message());
    }
    case attr::kUseCandidate: return "USE-CANDIDATE";
    case attr::kIceControlling:
    case attr::kIceControlled: {
      const auto name = a.type == attr::kIceControlling ? "ICE-CONTROLLING" : "ICE-CONTROLLED";
      auto t = decode_u64(v);
      return t ? fmt::format("{} {:#018x}", name, *t) : fmt::format("{} <{}>", name, t.error().message());
    }
    case attr::kErrorCode: {
      auto e = decode_error_code(v);
      return e ? fmt::format("ERROR-CODE {} {}", e->code, base::debug_quoted(e->reason))
               : fmt::format("ERROR-CODE <{}>", e.error().message());
    }
    case attr::kUnknownAttributes: return fmt::format("UNKNOWN-ATTRIBUTES {}", hex(v));
    default: return fmt::format("{:#06x} ({} bytes)", a.type, a.value.size());
  }
}

}  // namespace

TransactionId random_transaction_id() {
  TransactionId id;
  base::fill_random(id);
  return id;
}

std::string to_hex(const TransactionId& id) { return hex(id); }

// Method bits 0..3 stay, 4..6 move up one and 7..11 up two, leaving bit 4 for C0 and bit 8 for C1.
// Binding Success (method 1, class 2) gives 0x0101, Binding Request 0x0001.
std::uint16_t MessageType::wire() const {
  const auto m = static_cast<std::uint16_t>(method & 0x0FFF);
  const auto c = static_cast<std::uint16_t>(cls);
  return static_cast<std::uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) | ((c & 0x1) << 4) |
                                    ((c & 0x2) << 7));
}

MessageType MessageType::from_wire(std::uint16_t wire) {
  MessageType t;
  // The inverse of wire(): bits 4 and 8 are dropped from the method and the top two bits of the
  // 16-bit value are ignored.
  t.method = static_cast<std::uint16_t>((wire & 0x000F) | ((wire & 0x00E0) >> 1) | ((wire & 0x3E00) >> 2));
  t.cls = static_cast<Class>(((wire >> 4) & 0x1) | ((wire >> 7) & 0x2));
  return t;
}

// The same header checks parse() starts with, without walking any attribute.
bool has_stun_header(std::span<const std::byte> d) {
  if (d.size() < kHeaderSize) return false;
  if ((std::to_integer<unsigned>(d[0]) & 0xC0) != 0) return false;
  const auto length = base::wire::u16(d, 2);
  if (length % 4 != 0 || kHeaderSize + length != d.size()) return false;
  return base::wire::u32(d, 4) == kMagicCookie;
}

bool is_binding_success(std::span<const std::byte> d) {
  // Only the first two bytes are compared with the Binding success type; the cookie and length are
  // not checked.
  return d.size() >= kHeaderSize && base::wire::u16(d, 0) == kBindingSuccess.wire();
}

std::optional<TransactionId> peek_transaction_id(std::span<const std::byte> d) {
  if (!has_stun_header(d)) return std::nullopt;
  TransactionId id;
  // The id is bytes 8..19, right after the cookie.
  std::copy_n(d.begin() + 8, id.size(), id.begin());
  return id;
}

std::expected<Message, base::Error> Message::parse(std::span<const std::byte> d) {
  if (d.size() < kHeaderSize)
    return std::unexpected(base::Error(fmt::format("stun: {} bytes, shorter than a header", d.size())));
  if ((std::to_integer<unsigned>(d[0]) & 0xC0) != 0)
    return std::unexpected(base::Error("stun: top bits of the type set"));
  const auto length = base::wire::u16(d, 2);
  if (length % 4 != 0) return std::unexpected(base::Error(fmt::format("stun: length {} not a multiple of 4", length)));
  if (kHeaderSize + length != d.size()) {
    return std::unexpected(base::Error(fmt::format("stun: length {} does not match {} bytes", length, d.size())));
  }
  if (base::wire::u32(d, 4) != kMagicCookie) return std::unexpected(base::Error("stun: wrong magic cookie"));

  TransactionId id;
  std::copy_n(d.begin() + 8, id.size(), id.begin());
  Message message(MessageType::from_wire(base::wire::u16(d, 0)), id);

  // Each step consumes a four-byte attribute header plus the value rounded up to four, so `at`
  // stays aligned and the loop ends exactly at the datagram's end.
  std::size_t at = kHeaderSize;
  bool after_integrity = false;
  while (at < d.size()) {
    if (d.size() - at < 4) return std::unexpected(base::Error("stun: truncated attribute header"));
    const auto type = base::wire::u16(d, at);
    const std::size_t size = base::wire::u16(d, at + 2);
    const auto padded = (size + 3) & ~std::size_t{3};
    // The subtraction cannot wrap: the previous check guarantees at least four bytes remain.
    if (padded > d.size() - at - 4) {
      return std::unexpected(
          base::Error(fmt::format("stun: attribute {:#06x} of {} bytes overruns the message", type, size)));
    }
    const auto value = d.subspan(at + 4, size);
    // FINGERPRINT must end the datagram exactly. Its CRC covers every earlier byte, including the
    // header whose length as received already counts the fingerprint.
    if (type == attr::kFingerprint) {
      if (size != 4) return std::unexpected(base::Error(fmt::format("stun: FINGERPRINT of {} bytes", size)));
      if (at + 8 != d.size()) return std::unexpected(base::Error("stun: FINGERPRINT is not the last attribute"));
      std::vector<std::byte> covered(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(at));
      if ((crc32(covered) ^ kFingerprintXor) != base::wire::u32(value, 0)) {
        return std::unexpected(base::Error("stun: FINGERPRINT mismatch"));
      }
      message.had_fingerprint_ = true;
    } else if (type == attr::kMessageIntegrity && !after_integrity) {
      if (size != kIntegritySize) {
        return std::unexpected(base::Error(fmt::format("stun: MESSAGE-INTEGRITY of {} bytes", size)));
      }
      message.integrity_input_.assign(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(at));
      set_length(message.integrity_input_, at + 4 + kIntegritySize - kHeaderSize);
      std::array<std::byte, kIntegritySize> mac;
      std::copy(value.begin(), value.end(), mac.begin());
      message.received_integrity_ = mac;
      after_integrity = true;
    } else if (!after_integrity) {
      Attribute a;
      a.type = type;
      a.value.assign(value.begin(), value.end());
      // Saves the received pad bytes so that a reserialized message reproduces them.
      for (std::size_t i = size; i < padded; ++i) a.padding[i - size] = d[at + 4 + i];
      message.attributes_.push_back(std::move(a));
    }
    at += 4 + padded;
  }
  return message;
}

// Duplicates beyond the first match are never reached by the typed getters.
const Attribute* Message::find(std::uint16_t type) const {
  for (const auto& a : attributes_) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

// A malformed value gives the same empty result as a missing attribute.
std::optional<net::Endpoint> Message::xor_mapped_address() const {
  const auto* a = find(attr::kXorMappedAddress);
  if (!a) return std::nullopt;
  auto ep = decode_xor_address(a->value, id_);
  return ep ? std::optional(*ep) : std::nullopt;
}

std::optional<net::Endpoint> Message::mapped_address() const {
  const auto* a = find(attr::kMappedAddress);
  if (!a) return std::nullopt;
  auto ep = decode_address(a->value);
  return ep ? std::optional(*ep) : std::nullopt;
}

// A USERNAME longer than the limit counts as missing. The view points into this message's storage.
std::optional<std::string_view> Message::username() const {
  const auto* a = find(attr::kUsername);
  if (!a || a->value.size() > kMaxUsername) return std::nullopt;
  return as_text(a->value);
}

std::optional<std::uint32_t> Message::priority() const {
  const auto* a = find(attr::kPriority);
  if (!a) return std::nullopt;
  auto v = decode_u32(a->value);
  return v ? std::optional(*v) : std::nullopt;
}

std::optional<std::uint64_t> Message::ice_controlling() const {
  const auto* a = find(attr::kIceControlling);
  if (!a) return std::nullopt;
  auto v = decode_u64(a->value);
  return v ? std::optional(*v) : std::nullopt;
}

std::optional<std::uint64_t> Message::ice_controlled() const {
  const auto* a = find(attr::kIceControlled);
  if (!a) return std::nullopt;
  auto v = decode_u64(a->value);
  return v ? std::optional(*v) : std::nullopt;
}

std::optional<ErrorCode> Message::error_code() const {
  const auto* a = find(attr::kErrorCode);
  if (!a) return std::nullopt;
  auto v = decode_error_code(a->value);
  return v ? std::optional(*v) : std::nullopt;
}

std::optional<std::vector<std::uint16_t>> Message::unknown_attributes() const {
  const auto* a = find(attr::kUnknownAttributes);
  // An odd-length value is treated as malformed; an empty one gives an empty list.
  if (!a || a->value.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint16_t> types;
  for (std::size_t i = 0; i < a->value.size(); i += 2) types.push_back(base::wire::u16(a->value, i));
  return types;
}

// The type is not checked, and the new attribute pads with zeros. A MESSAGE-INTEGRITY or
// FINGERPRINT added here is skipped by serialization.
void Message::add(std::uint16_t type, std::span<const std::byte> value) {
  Attribute a;
  a.type = type;
  a.value.assign(value.begin(), value.end());
  attributes_.push_back(std::move(a));
}

void Message::add_xor_mapped_address(const net::Endpoint& endpoint) {
  add(attr::kXorMappedAddress, encode_xor_address(endpoint, id_));
}
void Message::add_mapped_address(const net::Endpoint& endpoint) { add(attr::kMappedAddress, encode_address(endpoint)); }
// The username's bytes are stored as they are, without any length limit.
void Message::add_username(std::string_view username) { add(attr::kUsername, short_term_key(username)); }
void Message::add_priority(std::uint32_t priority) {
  std::vector<std::byte> v;
  base::wire::append_u32(v, priority);
  add(attr::kPriority, v);
}
void Message::add_use_candidate() { add(attr::kUseCandidate, {}); }
// High 32 bits first, then low, both big-endian, the order decode_u64 expects.
void Message::add_ice_controlling(std::uint64_t tie_breaker) {
  std::vector<std::byte> v;
  base::wire::append_u32(v, static_cast<std::uint32_t>(tie_breaker >> 32));
  base::wire::append_u32(v, static_cast<std::uint32_t>(tie_breaker));
  add(attr::kIceControlling, v);
}
void Message::add_ice_controlled(std::uint64_t tie_breaker) {
  std::vector<std::byte> v;
  base::wire::append_u32(v, static_cast<std::uint32_t>(tie_breaker >> 32));
  base::wire::append_u32(v, static_cast<std::uint32_t>(tie_breaker));
  add(attr::kIceControlled, v);
}
void Message::add_error_code(const ErrorCode& error) { add(attr::kErrorCode, encode_error_code(error)); }
void Message::add_unknown_attributes(std::span<const std::uint16_t> types) {
  std::vector<std::byte> v;
  for (auto t : types) base::wire::append_u16(v, t);
  add(attr::kUnknownAttributes, v);
}

IntegrityKey::IntegrityKey(std::span<const std::byte> key) {
  // When keying fails hmac_ stays empty, and mac() then returns all zeros.
  if (auto made = crypto::HmacSha1::create(key)) hmac_.emplace(std::move(*made));
}

std::array<std::byte, kIntegritySize> IntegrityKey::mac(std::span<const std::byte> data) {
  static_assert(kIntegritySize == crypto::HmacSha1::kSize);
  std::array<std::byte, kIntegritySize> mac{};
  // A failed compute also yields zeros, so the caller never sees a partial MAC.
  if (!hmac_ || !hmac_->compute(data, {}, mac)) mac.fill(std::byte{0});
  return mac;
}

Integrity Message::check_integrity(IntegrityKey& key) const {
  // received_integrity_ is set only by parse(), so a built message always reports Missing.
  if (!received_integrity_) return Integrity::Missing;
  const auto mac = key.mac(integrity_input_);
  // CRYPTO_memcmp: a comparison that takes as long whatever bytes differ.
  return CRYPTO_memcmp(mac.data(), received_integrity_->data(), mac.size()) == 0 ? Integrity::Ok : Integrity::Mismatch;
}

// Keys a fresh HMAC on every call; the IntegrityKey overload lets a caller reuse one keying across
// checks.
Integrity Message::check_integrity(std::span<const std::byte> key) const {
  if (!received_integrity_) return Integrity::Missing;
  IntegrityKey keyed(key);
  return check_integrity(keyed);
}

std::vector<std::byte> Message::serialize(std::optional<std::span<const std::byte>> integrity_key,
                                          bool fingerprint) const {
  // With no key no MESSAGE-INTEGRITY is written at all.
  if (!integrity_key) return serialize_with(nullptr, fingerprint);
  IntegrityKey keyed(*integrity_key);
  return serialize_with(&keyed, fingerprint);
}

std::vector<std::byte> Message::serialize(IntegrityKey& integrity_key, bool fingerprint) const {
  return serialize_with(&integrity_key, fingerprint);
}

std::vector<std::byte> Message::serialize_with(IntegrityKey* integrity_key, bool fingerprint) const {
  std::vector<std::byte> out;
  out.reserve(kHeaderSize + 64);
  base::wire::append_u16(out, type_.wire());
  // The length is a placeholder that set_length patches before each checksum and once at the end.
  base::wire::append_u16(out, 0);
  base::wire::append_u32(out, kMagicCookie);
  out.insert(out.end(), id_.begin(), id_.end());
  for (const auto& a : attributes_) {
    // Held integrity and fingerprint attributes are skipped so that the new ones are computed over
    // this output.
    if (a.type == attr::kMessageIntegrity || a.type == attr::kFingerprint) continue;
    append_attribute(out, a.type, a.value, a.padding);
  }
  if (integrity_key) {
    // The length field counts the MESSAGE-INTEGRITY attribute itself, but
    // nothing after it (RFC 5389 15.4).
    set_length(out, out.size() + 4 + kIntegritySize - kHeaderSize);
    const auto mac = integrity_key->mac(out);
    append_attribute(out, attr::kMessageIntegrity, mac, {});
  }
  if (fingerprint) {
    // The length counts the eight bytes of the fingerprint attribute, and the CRC covers
    // everything before it, MESSAGE-INTEGRITY included.
    set_length(out, out.size() + 8 - kHeaderSize);
    std::vector<std::byte> value;
    base::wire::append_u32(value, crc32(out) ^ kFingerprintXor);
    append_attribute(out, attr::kFingerprint, value, {});
  }
  // Needed when neither trailer was written; otherwise it rewrites the value already set.
  set_length(out, out.size() - kHeaderSize);
  return out;
}

// The received MAC shows as hex, while the fingerprint shows only as ok, since parse() rejected
// any message whose fingerprint did not match.
std::string Message::debug() const {
  std::vector<std::string> items;
  for (const auto& a : attributes_) items.push_back(attribute_debug(a, id_));
  if (received_integrity_) items.push_back(fmt::format("MESSAGE-INTEGRITY {}", hex(*received_integrity_)));
  if (had_fingerprint_) items.push_back("FINGERPRINT ok");
  return fmt::format("StunMessage {{ type: {} {}, transaction: {}, attributes: [{}] }}", method_name(type_.method),
                     class_name(type_.cls), to_hex(id_), fmt::join(items, ", "));
}

}  // namespace velto::webrtc::stun
