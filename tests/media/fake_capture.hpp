#pragma once
// The capture's services made of fakes on one manual clock, and small
// helpers the audio tests share.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "media/audio_wasapi.hpp"
#include "platform/fake/fake_loopback_audio.hpp"
#include "platform/fake/fake_processes.hpp"
#include "platform/fake/fake_startup.hpp"
#include "tests/media/pcm_recorder.hpp"
#include "tests/support/log_capture.hpp"

namespace velto::test {

struct FakeCapture {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<platform::fake::FakeLoopbackAudio> audio = std::make_shared<platform::fake::FakeLoopbackAudio>(clock);
  std::shared_ptr<platform::fake::FakeProcessSnapshots> processes =
      std::make_shared<platform::fake::FakeProcessSnapshots>(clock);
  std::shared_ptr<platform::fake::FakeCom> com = std::make_shared<platform::fake::FakeCom>();

  media::CaptureServices services() const { return media::CaptureServices{com, audio, processes, clock, clock}; }
};

// A sink that hands every write on to a recorder the test keeps.
class SinkTo final : public media::PcmSink {
 public:
  explicit SinkTo(PcmRecorder& recorder) : recorder_(recorder) {}
  bool write(std::span<const std::uint8_t> block) override { return recorder_.write(block); }

 private:
  PcmRecorder& recorder_;
};

// The messages logged under `target`, every level, in order.
inline std::vector<std::string> messages_of(const LogCapture& log, std::string_view target) {
  const std::string marker = std::string(target) + "] ";
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    if (const auto at = line.find(marker); at != std::string::npos) out.push_back(line.substr(at + marker.size()));
  }
  return out;
}

}  // namespace velto::test
