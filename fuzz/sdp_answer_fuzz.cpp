// A viewer's answer: the reader and the two text edits never crash on it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtc/sdp_edits.hpp"
#include "webrtc/sdp/answer.hpp"

#ifndef VELTO_FUZZ_ENTRY
// The default symbol that libFuzzer-style drivers call; a build can define VELTO_FUZZ_ENTRY to
// export the function under another name.
#define VELTO_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

extern "C" int VELTO_FUZZ_ENTRY(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto answer = velto::webrtc::sdp::parse_answer(text)) {
    (void)velto::webrtc::sdp::debug(*answer);
    for (const auto& m : answer->media) {
      // Each candidate read from the answer is injected back into the same text.
      for (const auto& c : m.candidates) (void)velto::rtc::inject_candidate(text, c);
    }
  }
  (void)velto::rtc::sdp_video_codec(text);
  (void)velto::rtc::inject_candidate(text, "candidate:muxsrflx 1 udp 1694498815 203.0.113.9 40000 typ srflx");
  return 0;
}
