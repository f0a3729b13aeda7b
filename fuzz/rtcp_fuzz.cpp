// Compound RTCP from a peer: parsing never crashes, and every message it
// reads is written back in a form it reads again.
#include <cstddef>
#include <cstdint>
#include <span>

#include "webrtc/rtcp/compound.hpp"

#ifndef VELTO_FUZZ_ENTRY
#define VELTO_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

extern "C" int VELTO_FUZZ_ENTRY(const std::uint8_t* data, std::size_t size) {
  using namespace velto::webrtc::rtcp;
  const auto bytes = std::as_bytes(std::span(data, size));
  const auto messages = parse_compound(bytes);
  if (!messages) return 0;
  for (const auto& message : *messages) {
    (void)debug(message);
    std::vector<std::byte> out;
    std::visit(
        [&out](const auto& m) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(m)>, UnknownPacket>) m.serialize(out);
        },
        message);
    if (!out.empty() && !parse_compound(out)) __builtin_trap();
  }
  return 0;
}
