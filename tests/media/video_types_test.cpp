/*
 * Checks the media layer's small value types and two process-wide start helpers. The codec,
 * encoder-backend and capture-backend enums are pinned to their formatted names and numeric order,
 * CaptureTarget to its variant tags and equality, MediaError to its texts, and AccessUnit to
 * buffer sharing on copy and slice. A VideoPipeline built from its SvtAv1 form is read through its
 * common accessors, and its unit receiver can be taken once. EncoderSlot runs on a ManualClock
 * whose sleeper advances it, so the 150 ms handover wait is counted in sleeps rather than real
 * time. register_encoder_flag and mf_startup_once then run against the real steady clock and
 * scripted fakes.
 */
#include <gtest/gtest.h>

#include <thread>

#include "media/encoder_flag.hpp"
#include "media/media_startup.hpp"
#include "media/video.hpp"
#include "media/video_pipeline.hpp"
#include "platform/fake/fake_startup.hpp"

namespace velto::media {
namespace {

using namespace std::chrono_literals;

// The formatted name and debug_name differ ("HEVC" against "Hevc"), and the numeric value of Av1
// is pinned, so reordering the enumerators fails here.
TEST(VideoTypesTest, NamesAndNumbers) {
  EXPECT_EQ(fmt::format("{} {} {}", VideoCodec::H264, VideoCodec::Hevc, VideoCodec::Av1), "H.264 HEVC AV1");
  EXPECT_EQ(debug_name(VideoCodec::Hevc), "Hevc");
  EXPECT_EQ(static_cast<int>(VideoCodec::Av1), 2);
  // Listed in declaration order: the loop checks that each enumerator's value equals its position
  // (Qsv is 3), and it joins the formatted names.
  const EncoderBackend backends[] = {
      EncoderBackend::Nvenc,  EncoderBackend::Amf,      EncoderBackend::VideoToolbox,   EncoderBackend::Qsv,
      EncoderBackend::SvtAv1, EncoderBackend::OpenH264, EncoderBackend::MediaFoundation};
  std::string all;
  for (std::size_t i = 0; i < std::size(backends); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(backends[i]), i);
    all += fmt::format("{},", backends[i]);
  }
  // The trailing comma comes from the loop appending one after every name.
  EXPECT_EQ(all, "NVENC,AMF,VideoToolbox,QSV,SVT-AV1,OpenH264,MediaFoundation,");
  EXPECT_EQ(fmt::format("{} {} {}", CaptureBackend::AvFoundation, CaptureBackend::Dda, CaptureBackend::TestSrc),
            "AVFoundation DDA testsrc");
}

// tag() is the variant index (Monitor 0, Window 1, TestPattern 2); equality needs the same kind
// and the same payload.
TEST(VideoTypesTest, CaptureTargetsCompareByKindAndFields) {
  const CaptureTarget monitor1 = CaptureTarget::Monitor{1};
  EXPECT_EQ(monitor1.tag(), 0U);
  EXPECT_EQ(monitor1, CaptureTarget(CaptureTarget::Monitor{1}));
  EXPECT_NE(monitor1, CaptureTarget(CaptureTarget::Monitor{2}));
  const CaptureTarget window = CaptureTarget::Window{platform::WindowHandle{0x1234}};
  EXPECT_EQ(window.tag(), 1U);
  // window() is dereferenced without a check because tag() was just shown to be 1.
  EXPECT_EQ(window.window()->handle.value, 0x1234U);
  EXPECT_NE(window, CaptureTarget(CaptureTarget::Window{platform::WindowHandle{0x1235}}));
  const CaptureTarget pattern = CaptureTarget::TestPattern{};
  EXPECT_EQ(pattern.tag(), 2U);
  EXPECT_TRUE(pattern.is_test_pattern());
  EXPECT_NE(pattern, monitor1);
}

// message() keeps its text verbatim; io() wraps an error_code with kind Io and formats as "io: "
// followed by the code's own message.
TEST(VideoTypesTest, MediaErrorTexts) {
  EXPECT_EQ(MediaError::message("WinMfEncoder init timed out").message(), "WinMfEncoder init timed out");
  const auto io = MediaError::io(std::make_error_code(std::errc::broken_pipe));
  EXPECT_EQ(io.kind(), MediaError::Kind::Io);
  EXPECT_EQ(fmt::format("{}", io), "io: " + std::make_error_code(std::errc::broken_pipe).message());
}

// Copying an AccessUnit shares the byte buffer. slice(3, 100) on 5 bytes is cut at the end and
// gives bytes 3 and 4, {0x65, 0x88}; a start of 9, past the end, gives an empty slice.
TEST(VideoTypesTest, AccessUnitSharesItsBytes) {
  AccessUnit a;
  a.data = base::Bytes(std::vector<std::uint8_t>{0, 0, 1, 0x65, 0x88});
  AccessUnit b = a;
  EXPECT_TRUE(b.data.shares_buffer_with(a.data));
  const base::Bytes tail = a.data.slice(3, 100);
  EXPECT_TRUE(tail.shares_buffer_with(a.data));
  EXPECT_EQ(tail, base::Bytes(std::vector<std::uint8_t>{0x65, 0x88}));
  EXPECT_TRUE(a.data.slice(9, 1).empty());
}

// description, stop and codec are read from the SvtAv1 encoder fields through the common
// accessors, and status_text is empty for this form.
TEST(VideoPipelineTest, BothFormsReachTheSameFields) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = base::make_channel<AccessUnit>(pacer_to_engine_capacity);
  VideoPipeline::SvtAv1 svt;
  svt.encoder.description = "svtav1_ffi width=1280";
  svt.encoder.stop = stop;
  svt.encoder.codec = VideoCodec::Av1;
  svt.units = std::move(rx);
  // An unjoined worker is let go with the handle instead of ending the process.
  svt.encoder.worker = base::JoinHandle(std::thread([] {}));
  VideoPipeline pipeline(std::move(svt));
  EXPECT_EQ(pipeline.description(), "svtav1_ffi width=1280");
  EXPECT_EQ(pipeline.stop(), stop);
  EXPECT_EQ(pipeline.codec(), VideoCodec::Av1);
  EXPECT_EQ(pipeline.status_text(), "");
  auto units = pipeline.take_units();
  ASSERT_TRUE(units);
  // The receiver is handed out once; a second take gets nothing.
  EXPECT_FALSE(pipeline.take_units());
  // A send on tx reaching the taken receiver shows it is the one paired with the channel.
  ASSERT_TRUE(tx.try_send(AccessUnit{}));
  EXPECT_TRUE(units->try_recv());
}

// The slot on a virtual clock: its 1 ms sleeps move the clock.
class SteppingSleeper final : public base::Sleeper {
 public:
  // The clock is held by reference and must outlive the sleeper.
  explicit SteppingSleeper(base::ManualClock& clock) : clock_(clock) {}
  // Counts first and runs the hook with that count before advancing, so a hook at n == 10 sets the
  // done flag before the slot checks it again.
  void sleep_for(std::chrono::nanoseconds d) override {
    ++sleeps;
    if (on_sleep) on_sleep(sleeps);
    clock_.advance(d);
  }
  int sleeps = 0;
  std::function<void(int)> on_sleep;

 private:
  base::ManualClock& clock_;
};

// Registering a new stop flag sets the previous one and waits, in 1 ms sleeps, for the previous
// done flag, up to 150 ms.
TEST(EncoderSlotTest, NewRegistrationStopsThePreviousEncoder) {
  base::ManualClock clock;
  SteppingSleeper sleeper(clock);
  EncoderSlot slot(clock, sleeper);
  auto stop_a = std::make_shared<std::atomic<bool>>(false);
  auto done_a = slot.register_flag(stop_a);
  EXPECT_FALSE(done_a->load());
  EXPECT_EQ(sleeper.sleeps, 0);  // nothing was active

  // A never sets its done flag: B waits 150 ms of 1 ms steps and goes on.
  auto stop_b = std::make_shared<std::atomic<bool>>(false);
  const auto start = clock.now();
  auto done_b = slot.register_flag(stop_b);
  EXPECT_TRUE(stop_a->load());
  EXPECT_FALSE(stop_b->load());
  // 150 sleeps of 1 ms each make exactly 150 ms on the manual clock.
  EXPECT_EQ(clock.now() - start, 150ms);
  EXPECT_EQ(sleeper.sleeps, 150);

  // C: B ends after 10 ms, and C goes on at once.
  sleeper.sleeps = 0;
  sleeper.on_sleep = [&](int n) {
    if (n == 10) done_b->store(true);
  };
  auto stop_c = std::make_shared<std::atomic<bool>>(false);
  slot.register_flag(stop_c);
  EXPECT_TRUE(stop_b->load());
  EXPECT_EQ(sleeper.sleeps, 10);

  // The same flag again never waits on itself.
  sleeper.sleeps = 0;
  // Re-registering the active flag neither sets it nor sleeps.
  slot.register_flag(stop_c);
  EXPECT_FALSE(stop_c->load());
  EXPECT_EQ(sleeper.sleeps, 0);
}

// Uses the process-wide slot and the real steady clock, so only loose bounds are checked.
TEST(EncoderSlotTest, ProcessSlotReturnsWithinAboutTheWait) {
  auto stop_a = std::make_shared<std::atomic<bool>>(false);
  register_encoder_flag(stop_a);
  auto stop_b = std::make_shared<std::atomic<bool>>(false);
  const auto start = std::chrono::steady_clock::now();
  auto done_b = register_encoder_flag(stop_b);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(stop_a->load());
  // A never sets its done flag, so B waits at least the full 150 ms.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 10s);
  done_b->store(true);
  // A thread that ended promptly lets the next one in without the wait.
  auto stop_c = std::make_shared<std::atomic<bool>>(false);
  register_encoder_flag(stop_c)->store(true);
  EXPECT_TRUE(stop_b->load());
}

// The timer resolution is raised once per TimerResolution, while CoInitializeEx and MFStartup run
// on every call, and only MFStartup's result decides the return.
TEST(MediaStartupTest, TimerRaisedOnceStartupEveryTime) {
  auto script = std::make_shared<platform::fake::CallScript>();
  platform::fake::FakeTimers timers(script);
  platform::fake::FakeCom com(script);
  platform::fake::FakeMfRuntime mf(script);
  TimerResolution resolution;
  EXPECT_TRUE(mf_startup_once(resolution, timers, com, mf));
  // A COM failure is ignored; an MFStartup failure is the answer.
  script->fail("CoInitializeEx", platform::WinError{0x80010106, ""});
  script->fail("MFStartup", platform::WinError{0x80004005, ""});
  EXPECT_FALSE(mf_startup_once(resolution, timers, com, mf));
  // The scripted failures do not carry over: the third call succeeds and the log shows three full
  // passes.
  EXPECT_TRUE(mf_startup_once(resolution, timers, com, mf));
  EXPECT_EQ(script->calls(),
            (std::vector<std::string>{"timeBeginPeriod(1)", "CoInitializeEx(NULL, 0x0)", "MFStartup(0x20070, 1)",
                                      "CoInitializeEx(NULL, 0x0)", "MFStartup(0x20070, 1)", "CoInitializeEx(NULL, 0x0)",
                                      "MFStartup(0x20070, 1)"}));

  // Concurrent first callers: one raise.
  TimerResolution fresh;
  std::vector<std::thread> threads;
  // Four threads race raise_once on the same fresh TimerResolution.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { fresh.raise_once(timers); });
  for (auto& t : threads) t.join();
  // Two raises in all: one from `resolution` above, one from `fresh`.
  EXPECT_EQ(script->count("timeBeginPeriod"), 2U);
}

}  // namespace
}  // namespace velto::media
