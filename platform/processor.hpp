#pragma once
// The processor as the encoder threads use it: giving up the rest of the
// time slice (SwitchToThread) while they wait a very short time.

namespace velto::platform {

class Processor {
 public:
  virtual ~Processor() = default;
  // SwitchToThread: lets another ready thread run; returns at once when none is.
  virtual void switch_to_thread() = 0;
};

}  // namespace velto::platform
