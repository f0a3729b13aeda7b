#pragma once
// Two text operations on session descriptions: writing one of our own
// server-reflexive candidates into the local offer (the stack never gathers
// them, they belong to the shared socket), and reading which video codec a
// viewer's answer chose. Both work on the text as it stands and never fail.

#include <optional>
#include <string>
#include <string_view>

#include "media/video.hpp"

namespace velto::rtc {

// The SDP with one "a=candidate:" line added to its first media section
// (before its a=end-of-candidates when it has one; at the end of the text
// when there is no media section), or an unchanged copy when the trimmed
// candidate is empty or already occurs in the text. Line ends follow the SDP.
std::string inject_candidate(std::string_view sdp, std::string_view candidate);

// The video codec of the answer, in the viewer's preference order of its
// m=video line; none when it has no H.264, H.265 or AV1.
std::optional<media::VideoCodec> sdp_video_codec(std::string_view sdp);

}  // namespace velto::rtc
