/*
 * Supplies the processor service, whose thread switch gives up the CPU with sched_yield; each call
 * to make_processor returns a new instance.
 */
#include "platform/linux/processor.hpp"

#include <sched.h>

namespace velto::platform::linux_backend {

namespace {

class LinuxProcessor final : public Processor {
 public:
  void switch_to_thread() override { sched_yield(); }
};

}  // namespace

std::shared_ptr<Processor> make_processor() { return std::make_shared<LinuxProcessor>(); }

}  // namespace velto::platform::linux_backend
