/*
 * Keeps the fake back ends' planned failures and call record under one mutex. fail() turns a skip
 * and a repeat count into an inclusive range of 1-based call numbers, counted on from the calls
 * already made. enter() raises the call's count, logs its text and returns the error of the first
 * matching plan whose range holds the new number.
 */
#include "platform/fake/call_script.hpp"

namespace velto::platform::fake {

void CallScript::fail(std::string call, WinError error, std::size_t skip, std::size_t times) {
  if (times == 0) return;
  std::lock_guard lock(mutex_);
  const auto it = counts_.find(call);
  const std::size_t done = it == counts_.end() ? 0 : it->second;
  // Example: with 3 calls already made, skip 1 and times 2 give first 5 and last 6. A sum that
  // wraps past the largest size becomes forever.
  const std::size_t first = done + skip + 1;
  const std::size_t last = times == forever || first + (times - 1) < first ? forever : first + (times - 1);
  plans_.push_back(Plan{std::move(call), std::move(error), first, last});
}

std::optional<WinError> CallScript::enter(std::string_view call, std::string text) {
  std::lock_guard lock(mutex_);
  log_.push_back(std::move(text));
  auto it = counts_.find(call);
  if (it == counts_.end()) it = counts_.emplace(std::string(call), 0).first;
  const std::size_t n = ++it->second;
  for (const auto& plan : plans_) {
    if (plan.call == call && n >= plan.first && n <= plan.last) return plan.error;
  }
  return std::nullopt;
}

std::vector<std::string> CallScript::calls() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<std::string> CallScript::calls_named(std::string_view call) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& entry : log_) {
    if (entry.size() > call.size() && entry.starts_with(call) && entry[call.size()] == '(') out.push_back(entry);
  }
  return out;
}

std::size_t CallScript::count(std::string_view call) const {
  std::lock_guard lock(mutex_);
  const auto it = counts_.find(call);
  return it == counts_.end() ? 0 : it->second;
}

void CallScript::clear_calls() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

}  // namespace velto::platform::fake
