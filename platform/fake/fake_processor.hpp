#pragma once
// A processor for tests: each SwitchToThread is counted and runs the test's
// hook (for instance, moving a manual clock on).

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

#include "platform/processor.hpp"

namespace velto::platform::fake {

class FakeProcessor final : public Processor {
 public:
  explicit FakeProcessor(std::function<void()> on_yield = {}) : on_yield_(std::move(on_yield)) {}
  void switch_to_thread() override {
    yields_.fetch_add(1, std::memory_order_relaxed);
    if (on_yield_) on_yield_();
  }
  std::uint64_t yields() const { return yields_.load(std::memory_order_relaxed); }

 private:
  std::function<void()> on_yield_;
  std::atomic<std::uint64_t> yields_{0};
};

}  // namespace velto::platform::fake
