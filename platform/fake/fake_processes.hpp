#pragma once
// Scriptable process snapshots for tests: the process list changes at set
// times of a clock, so a capture loop running on a manual clock sees
// programs start and end.
//
// Scripting: CreateToolhelp32Snapshot, Process32FirstW and Process32NextW
// go through `script()` (recorded as "Name(arguments)", failed with
// script().fail("CreateToolhelp32Snapshot", error)).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "platform/fake/call_script.hpp"
#include "platform/process_snapshot.hpp"

namespace velto::platform::fake {

struct FakeProcess {
  std::u16string name;
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
};

class FakeProcessSnapshots final : public ProcessSnapshots {
 public:
  explicit FakeProcessSnapshots(std::shared_ptr<const base::Clock> clock,
                                std::shared_ptr<CallScript> script = std::make_shared<CallScript>());

  CallScript& script() { return *script_; }

  // The list from now on.
  void set_processes(std::vector<FakeProcess> processes);
  // The list from `at` on (until a later change).
  void set_processes_from(std::chrono::steady_clock::time_point at, std::vector<FakeProcess> processes);
  void set_current_process_id(std::uint32_t pid);

  std::expected<std::unique_ptr<ProcessSnapshot>, WinError> create_toolhelp32_snapshot(std::uint32_t flags) override;
  std::uint32_t current_process_id() override;

 private:
  struct Change {
    std::chrono::steady_clock::time_point at;
    std::vector<FakeProcess> processes;
  };
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<CallScript> script_;
  mutable std::mutex mutex_;
  std::vector<Change> changes_;  // in time order
  std::uint32_t self_ = 4242;
};

}  // namespace velto::platform::fake
