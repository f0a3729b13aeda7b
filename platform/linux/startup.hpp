#pragma once
// The Linux answers to the process start-up services. Linux's timers need
// no resolution raise and there is no COM; the encoder-transform layer of
// this back end needs no start-up. Each call therefore succeeds at once, as
// on a Windows machine where the call succeeds.

#include <memory>

#include "platform/com.hpp"
#include "platform/mf_runtime.hpp"
#include "platform/timers.hpp"

namespace velto::platform::linux_backend {

std::shared_ptr<Timers> make_timers();
std::shared_ptr<Com> make_com();
std::shared_ptr<MfRuntime> make_mf_runtime();

}  // namespace velto::platform::linux_backend
