// Fuzz target: the STUN decoder and the ICE candidate parser, with the checks
// that must hold for any input: nothing crashes, a parsed message survives
// its own serialization, a parsed candidate survives its own text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "rtc/net/mux_socket.hpp"
#include "webrtc/ice/candidate.hpp"
#include "webrtc/ice/demux.hpp"
#include "webrtc/stun/message.hpp"

namespace {

// Aborts, turning a broken property into a crash the fuzzer reports.
void check(bool condition) {
  if (!condition) std::abort();
}

// The datagram classifiers and peek readers run on every input, whether or not it parses as a
// message.
void fuzz_stun(std::span<const std::byte> bytes) {
  using namespace velto::webrtc;
  (void)ice::classify_datagram(bytes);
  (void)stun::peek_transaction_id(bytes);
  (void)velto::rtc::net::parse_stun_mapped_addr(bytes);
  auto message = stun::Message::parse(bytes);
  // A successful parse implies the input passes the STUN header test.
  check(!message || stun::has_stun_header(bytes));
  if (!message) return;
  (void)message->xor_mapped_address();
  (void)message->mapped_address();
  (void)message->username();
  (void)message->priority();
  (void)message->use_candidate();
  (void)message->ice_controlling();
  (void)message->ice_controlled();
  (void)message->error_code();
  (void)message->unknown_attributes();
  (void)message->check_integrity(stun::short_term_key("a-password-of-24-chars!!"));
  (void)message->debug();

  // Re-serialized under a different key, so the round trip checks the new integrity and
  // fingerprint rather than the input's.
  const auto key = stun::short_term_key("key");
  auto again = stun::Message::parse(message->serialize(key, true));
  check(again.has_value());
  check(again->type() == message->type() && again->transaction_id() == message->transaction_id());
  check(again->check_integrity(key) == stun::Integrity::Ok && again->had_fingerprint());
  const auto& a = message->attributes();
  const auto& b = again->attributes();
  // The input's attributes must come back in the same order, with the same type, value and
  // padding.
  check(a.size() == b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    check(a[i].type == b[i].type && a[i].value == b[i].value && a[i].padding == b[i].padding);
  }
}

void fuzz_candidate(std::string_view text) {
  using velto::webrtc::ice::Candidate;
  // The same bytes are read as candidate text; most inputs fail here.
  auto candidate = Candidate::parse(text);
  if (!candidate) return;
  (void)candidate->ip();
  (void)candidate->is_udp();
  auto again = Candidate::parse(candidate->serialize());
  // The candidate's own text must parse back to an equal candidate.
  check(again.has_value() && *again == *candidate);
}

}  // namespace

// Every input feeds both targets, so a seed written for one also exercises the other.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_stun(std::as_bytes(std::span(data, size)));
  fuzz_candidate(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
