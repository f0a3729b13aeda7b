#pragma once
// A limit on the error answers an agent sends to checks that did not prove
// they know its password. Such a check names any source address it likes,
// so every answer to it can land on a spoofed victim: unlimited, the agent
// reflects a flood. Token buckets per source address, and one for all
// sources together so that a flood from many spoofed addresses is capped
// too. The table of sources is bounded: the longest idle one makes room.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "webrtc/net/endpoint.hpp"
#include "webrtc/net/scheduler.hpp"

namespace velto::webrtc::ice {

struct ReplyLimits {
  // Answers one source may have at once, and the time in which one more
  // becomes due. A peer whose password is stale learns it from the first.
  int per_source_burst = 4;
  std::chrono::milliseconds per_source_refill{250};
  // The same for all sources together.
  int total_burst = 16;
  std::chrono::milliseconds total_refill{25};
  std::size_t max_sources = 64;
};

class ReplyLimiter {
 public:
  explicit ReplyLimiter(ReplyLimits limits = {}) : limits_(limits) {}

  // Whether an error answer to `source` may go out at `now`; takes a token
  // when it may.
  bool allow(const net::Endpoint& source, net::TimePoint now);

 private:
  struct Bucket {
    double tokens = 0;
    net::TimePoint refilled{};
  };
  struct Source {
    net::Endpoint address;
    Bucket bucket;
  };
  static void refill(Bucket& bucket, net::TimePoint now, int burst, std::chrono::milliseconds interval);
  Source& source_for(const net::Endpoint& address, net::TimePoint now);

  ReplyLimits limits_;
  Bucket total_{static_cast<double>(limits_.total_burst), {}};
  bool total_started_ = false;
  std::vector<Source> sources_;
};

}  // namespace velto::webrtc::ice
