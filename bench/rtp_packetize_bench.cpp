// Fan-out cost of one 100 kB key frame: packetized once, then written as
// RTP for each viewer (the shared-payload path), against the HEVC path that
// copies the frame into its payloads.
#include <benchmark/benchmark.h>

#include "base/annexb.hpp"
#include "rtc/hevc_rtp.hpp"
#include "webrtc/rtp/packetizer.hpp"
#include "webrtc/rtp/rtp_stream.hpp"

namespace {

using namespace velto::webrtc::rtp;

// Builds one NAL unit of 100,005 bytes: a four-byte start code, a 0x65 header byte, then 100,000
// bytes cycling through 0x10 to 0xef, so no zero byte can form a second start code.
SharedBytes key_frame() {
  std::vector<std::byte> au = {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0x65}};
  for (int i = 0; i < 100'000; ++i) au.push_back(std::byte(0x10 + i % 0xe0));
  return std::make_shared<const std::vector<std::byte>>(std::move(au));
}

void BM_H264PacketizeOnceWriteForViewers(benchmark::State& state) {
  const auto frame = key_frame();
  const H264Packetizer packetizer;
  std::vector<RtpStream> streams;
  // One stream per viewer, so the H.264 and HEVC cases run 1 and 10 viewers.
  for (int v = 0; v < state.range(0); ++v) streams.emplace_back(RtpStream::random_config(102, 90000, 3));
  std::vector<std::byte> out;
  std::uint16_t transport = 0;
  for (auto _ : state) {
    // The packetizing sits inside the timed loop, so each iteration pays for one packetize plus
    // the writes for every viewer.
    const auto packets = packetizer.packetize(frame, true);
    for (auto& s : streams) {
      const auto ts = s.timestamp_for(std::chrono::milliseconds(33));
      for (std::size_t i = 0; i < packets->payload_count(); ++i) {
        out.clear();
        // `out` is cleared before each write, so its capacity is reused across packets;
        // `transport` is 16 bits and wraps after 65,535.
        s.write(*packets, i, ts, transport++, out);
        benchmark::DoNotOptimize(out.data());
      }
    }
  }
  // Bytes count the frame once per viewer: 10 viewers at 100,005 bytes give about 1 MB per
  // iteration.
  state.SetBytesProcessed(state.iterations() * state.range(0) * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_H264PacketizeOnceWriteForViewers)->Arg(1)->Arg(10);

void BM_HevcPacketizePerViewer(benchmark::State& state) {
  const auto frame = key_frame();
  for (auto _ : state) {
    for (int v = 0; v < state.range(0); ++v) benchmark::DoNotOptimize(velto::rtc::hevc_packetize(frame.span(), 1188));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_HevcPacketizePerViewer)->Arg(1)->Arg(10);

// The start-code scan alone over the same key frame.
void BM_SplitAnnexB(benchmark::State& state) {
  const auto frame = key_frame();
  for (auto _ : state) benchmark::DoNotOptimize(velto::base::split_annexb(frame.span()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_SplitAnnexB);

}  // namespace
