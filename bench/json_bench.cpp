// Reading server messages: a typical welcome, an offer of about 100 KB whose
// SDP has an escaped line break every line, and the same size as one plain
// string (the reader's fast path). The offer is read twice: with its text
// made just before the loop, and with the text made once when the program
// starts, as a message that waits in a buffer while others come and go. A
// reader whose allocations grow and give back the heap on every read is fast
// in the first and slow in the second; page_faults counts them per read.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <string>

#include "base/json.hpp"
#include "core/server_msg.hpp"

namespace {

const std::string kWelcome =
    R"({"t":"welcome","peer_id":"host-6f1c2e","room":"K7M-Q2X","role":"host",)"
    R"("peers":[{"id":"host-6f1c2e","name":"Ana Lu\u00edsa","role":"host","client":"desktop/0.6.5"},)"
    R"({"id":"v-19ab","name":"Jo\u00e3o","role":"guest","client":"web/chrome"},)"
    R"({"id":"v-77cd","name":"Zeca","role":"guest"}],)"
    R"("ice":{"ice_servers":[{"urls":["stun:stun.example.net:3478","stun:stun2.example.net:19302"]},)"
    R"({"urls":["turn:turn.example.net:3478?transport=udp","turns:turn.example.net:5349"],)"
    R"("username":"1734230400:host-6f1c2e","credential":"c2VjcmV0LXNlY3JldC1zZWNyZXQ="}]},)"
    R"("live":{"fps":60,"width":1920,"height":1080},"session":"s-5d1e9a7b","started":1734230000123,)"
    R"("resume":"r-tok-81f0c3d2e4b5a697","resume_exp":1734233600})";

// SDP lines as a browser writes them, JSON-escaped.
std::string offer_of(std::size_t size) {
  const std::string lines[] = {
      "a=candidate:842163049 1 udp 1677729535 203.0.113.7 46154 typ srflx raddr 0.0.0.0 rport 0 generation 0\\r\\n",
      "a=rtpmap:96 H264/90000\\r\\n",
      "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\\r\\n",
      "a=rtcp-fb:96 nack pli\\r\\n",
      "a=ssrc:3735928559 cname:YZcxBwerFFm6GH69\\r\\n",
      "a=fingerprint:sha-256 7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:"
      "19:08\\r\\n",
  };
  std::string sdp = "v=0\\r\\no=- 4611731400430051336 2 IN IP4 127.0.0.1\\r\\ns=-\\r\\nt=0 0\\r\\n";
  for (std::size_t i = 0; sdp.size() < size; ++i) sdp += lines[i % std::size(lines)];
  return R"({"t":"offer","from":"v-19ab","sdp":")" + sdp + "\"}";
}

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

void read_message(benchmark::State& state, const std::string& text) {
  const auto faults = minor_faults();
  for (auto _ : state) {
    auto msg = velto::core::ServerMsg::from_json(text);
    if (!msg) state.SkipWithError(msg.error().message().c_str());
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["page_faults"] =
      benchmark::Counter(static_cast<double>(minor_faults() - faults), benchmark::Counter::kAvgIterations);
}

void BM_Welcome(benchmark::State& state) { read_message(state, kWelcome); }
BENCHMARK(BM_Welcome);

void BM_Offer100k(benchmark::State& state) { read_message(state, offer_of(100 * 1024)); }
BENCHMARK(BM_Offer100k);

const std::string kOfferAtStart = offer_of(100 * 1024);

void BM_Offer100kMadeAtStart(benchmark::State& state) { read_message(state, kOfferAtStart); }
BENCHMARK(BM_Offer100kMadeAtStart);

void BM_PlainString100k(benchmark::State& state) {
  read_message(state, R"({"t":"offer","from":"v-19ab","sdp":")" + std::string(100 * 1024, 'a') + "\"}");
}
BENCHMARK(BM_PlainString100k);

// The value tree alone, without building a message.
void BM_WelcomeTree(benchmark::State& state) {
  for (auto _ : state) {
    auto v = velto::base::json::parse(kWelcome);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWelcome.size()));
}
BENCHMARK(BM_WelcomeTree);

}  // namespace
