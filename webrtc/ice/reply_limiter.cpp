/*
 * Grants an error answer only when both the sender's bucket and the shared total bucket hold a
 * whole token, each first refilled by the time since its last refill. A new or evicted sender
 * starts with a full per-source burst.
 */
#include "webrtc/ice/reply_limiter.hpp"

#include <algorithm>

namespace velto::webrtc::ice {

void ReplyLimiter::refill(Bucket& bucket, net::TimePoint now, int burst, std::chrono::milliseconds interval) {
  if (now <= bucket.refilled) return;
  const auto elapsed = std::chrono::duration<double, std::milli>(now - bucket.refilled).count();
  // At least 1 ms per token, so a zero interval cannot divide by zero; with 50 ms, 125 ms elapsed
  // adds 2.5 tokens, capped at the burst.
  const auto per = std::max<double>(static_cast<double>(interval.count()), 1.0);
  bucket.tokens = std::min(static_cast<double>(burst), bucket.tokens + elapsed / per);
  bucket.refilled = now;
}

ReplyLimiter::Source& ReplyLimiter::source_for(const net::Endpoint& address, net::TimePoint now) {
  for (auto& source : sources_) {
    if (source.address == address) return source;
  }
  const Source fresh{address, {static_cast<double>(limits_.per_source_burst), now}};
  if (sources_.size() < std::max<std::size_t>(limits_.max_sources, 1)) return sources_.emplace_back(fresh);
  // The one refilled longest ago has been quiet the longest.
  auto oldest = std::min_element(sources_.begin(), sources_.end(), [](const Source& a, const Source& b) {
    return a.bucket.refilled < b.bucket.refilled;
  });
  *oldest = fresh;
  return *oldest;
}

bool ReplyLimiter::allow(const net::Endpoint& source, net::TimePoint now) {
  if (!total_started_) {
    total_started_ = true;
    total_.refilled = now;
  }
  refill(total_, now, limits_.total_burst, limits_.total_refill);
  auto& own = source_for(source, now);
  refill(own.bucket, now, limits_.per_source_burst, limits_.per_source_refill);
  // Both are checked before either is taken, so a refusal spends nothing.
  if (own.bucket.tokens < 1 || total_.tokens < 1) return false;
  own.bucket.tokens -= 1;
  total_.tokens -= 1;
  return true;
}

}  // namespace velto::webrtc::ice
