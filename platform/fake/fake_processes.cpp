/*
 * Hands out process lists frozen at the moment of each snapshot. create_toolhelp32_snapshot takes
 * the newest change whose time the clock has reached and copies its list into a FakeSnapshot,
 * which first and next then walk. Changes are kept sorted by time under a mutex, so
 * set_processes_from may be called in any order. Every snapshot call first goes through the shared
 * CallScript, which records it and may answer a planned error before any other check.
 */
#include "platform/fake/fake_processes.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace velto::platform::fake {

namespace {

class FakeSnapshot final : public ProcessSnapshot {
 public:
  FakeSnapshot(std::vector<FakeProcess> processes, std::shared_ptr<CallScript> script)
      : processes_(std::move(processes)), script_(std::move(script)) {}

  // Resetting the cursor makes a second first() start the walk over instead of going on from where
  // next() stopped.
  std::expected<void, WinError> first(ProcessEntry32W& entry) override {
    at_ = 0;
    return fill("Process32FirstW", entry);
  }
  std::expected<void, WinError> next(ProcessEntry32W& entry) override { return fill("Process32NextW", entry); }

 private:
  std::expected<void, WinError> fill(std::string_view call, ProcessEntry32W& entry) {
    // The call is recorded with the caller's dwSize before the size check, so a wrong size still
    // shows in the script.
    if (auto e = script_->enter(call, fmt::format("{}(dwSize={})", call, entry.size))) return std::unexpected(*e);
    // An entry whose size field is not processentry32w_size is refused and the cursor does not
    // move.
    if (entry.size != processentry32w_size) {
      return std::unexpected(
          WinError::from_win32(win32::bad_length, "The program issued a command but the command length is incorrect."));
    }
    // Past the last entry every call answers no_more_files, which ends a caller's loop; an empty
    // list already fails on first().
    if (at_ >= processes_.size()) {
      return std::unexpected(WinError::from_win32(win32::no_more_files, "There are no more files."));
    }
    const auto& p = processes_[at_++];
    entry.process_id = p.pid;
    entry.parent_process_id = p.parent;
    // Zeroing first leaves the rest of the array as terminators; a name as long as the array or
    // longer is cut to fit with no terminating zero.
    entry.exe_file.fill(0);
    // As the system does: the name up to the array's size, zero-ended when shorter.
    std::copy_n(p.name.begin(), std::min(p.name.size(), entry.exe_file.size()), entry.exe_file.begin());
    return {};
  }

  std::vector<FakeProcess> processes_;
  std::shared_ptr<CallScript> script_;
  std::size_t at_ = 0;
};

}  // namespace

FakeProcessSnapshots::FakeProcessSnapshots(std::shared_ptr<const base::Clock> clock, std::shared_ptr<CallScript> script)
    : clock_(std::move(clock)), script_(std::move(script)) {}

void FakeProcessSnapshots::set_processes(std::vector<FakeProcess> processes) {
  set_processes_from(clock_->now(), std::move(processes));
}

void FakeProcessSnapshots::set_processes_from(std::chrono::steady_clock::time_point at,
                                              std::vector<FakeProcess> processes) {
  std::lock_guard lock(mutex_);
  // upper_bound puts a change after any others with the same time, so of two changes for one
  // instant the later call wins.
  const auto pos =
      std::upper_bound(changes_.begin(), changes_.end(), at, [](auto t, const Change& c) { return t < c.at; });
  changes_.insert(pos, Change{at, std::move(processes)});
}

void FakeProcessSnapshots::set_current_process_id(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  self_ = pid;
}

std::expected<std::unique_ptr<ProcessSnapshot>, WinError> FakeProcessSnapshots::create_toolhelp32_snapshot(
    std::uint32_t flags) {
  if (auto e = script_->enter("CreateToolhelp32Snapshot", fmt::format("CreateToolhelp32Snapshot(0x{:X}, 0)", flags))) {
    return std::unexpected(*e);
  }
  std::vector<FakeProcess> current;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_->now();
    for (const auto& change : changes_) {
      // Changes are in time order, so this keeps the last one at or before now; before the first
      // change the snapshot is empty.
      if (change.at <= now) current = change.processes;
    }
  }
  return std::make_unique<FakeSnapshot>(std::move(current), script_);
}

std::uint32_t FakeProcessSnapshots::current_process_id() {
  std::lock_guard lock(mutex_);
  return self_;
}

}  // namespace velto::platform::fake
