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

#include "webrtc/config.hpp"
#include "webrtc/net/endpoint.hpp"
#include "webrtc/net/scheduler.hpp"

namespace velto::webrtc::ice {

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
