#pragma once
// The Linux answer to the processor service: sched_yield.

#include <memory>

#include "platform/processor.hpp"

namespace velto::platform::linux_backend {

std::shared_ptr<Processor> make_processor();

}  // namespace velto::platform::linux_backend
