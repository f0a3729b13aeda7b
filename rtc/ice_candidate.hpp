#pragma once
// The system names the stack's candidate record as its own.

#include "webrtc/ice/candidate_init.hpp"

namespace velto::rtc {

using IceCandidateInit = webrtc::IceCandidateInit;

}  // namespace velto::rtc
