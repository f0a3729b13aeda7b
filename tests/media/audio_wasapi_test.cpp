// The loopback capture thread against a fake Core Audio on a manual clock:
// leaving the program out when process loopback exists, the default device
// otherwise, a zero block per silent second, the once-a-second check, the
// end when the pipe goes, and each set-up failure with its text.

#include "media/audio_wasapi.hpp"

#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/media/fake_capture.hpp"

namespace velto::media {
namespace {

namespace p = velto::platform;
using namespace std::chrono_literals;
using test::FakeCapture;
using test::PcmRecorder;

// Builds one interleaved stereo packet of 16-bit samples, all set to `value`: `frames` frames make
// `frames * 2` samples, so 480 frames give 1920 bytes and one frame gives 4.
std::vector<std::uint8_t> s16_packet(std::uint32_t frames, std::int16_t value) {
  return test::pcm_bytes(std::span<const std::int16_t>(std::vector<std::int16_t>(frames * 2, value)));
}

TEST(WasapiCapture, SilentDefaultDeviceGetsOneZeroBlockEachSecond) {
  test::LogCapture log;
  FakeCapture fx;
  fx.audio->set_process_loopback(false);
  const auto t0 = fx.clock->now();
  PcmRecorder pipe(*fx.clock);
  // Silence blocks fall due at 1 s, 2 s and 3 s and are taken; the one due at 4 s comes after the
  // close at 3.5 s, is refused, and that refusal ends the thread.
  pipe.close_at(t0 + 3500ms);

  run_wasapi_capture(fx.services(), std::make_unique<test::SinkTo>(pipe), false);

  ASSERT_EQ(pipe.blocks.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Block `i` lands a whole second after the one before it: block 0 at t0 + 1 s, block 2 at t0 +
    // 3 s.
    EXPECT_EQ(pipe.blocks[i].at, t0 + (i + 1) * 1s) << i;
    EXPECT_EQ(pipe.blocks[i].bytes, std::vector<std::uint8_t>(pcm_block_bytes, 0)) << i;
  }
  // The reader going away ends the thread without a warning.
  EXPECT_EQ(test::messages_of(log, wasapi_log_target),
            (std::vector<std::string>{
                "process-loopback activate pid=4242 mode=PROCESS_LOOPBACK_MODE(1) blob=12",
                "exclude self failed (ActivateAudioInterfaceAsync: Not implemented (0x80004001))",
                "process loopback unavailable; default render device",
                "wasapi loopback default 48000 Hz 2 ch 32 bit tag=65534",
            }));
  const auto clients = fx.audio->clients();
  ASSERT_EQ(clients.size(), 1u);
  // On the default-device road nothing is left out, the client is opened with the plain loopback
  // flag, and no event handle is registered on it.
  EXPECT_EQ(clients[0].excluded_pid, std::nullopt);
  EXPECT_EQ(clients[0].stream_flags, p::audclnt_streamflags_loopback);
  EXPECT_FALSE(clients[0].event_set);
  EXPECT_TRUE(clients[0].started && clients[0].stopped && clients[0].released);
  EXPECT_EQ(fx.audio->script().calls_named("GetDefaultAudioEndpoint"),
            std::vector<std::string>{"GetDefaultAudioEndpoint(0, 1)"});
}

// Two packets are queued at 10 ms and 30 ms, and the pipe takes only two blocks. The next write is
// the silence block a second later, which is refused and ends the thread.
TEST(WasapiCapture, ProcessLoopbackLeavesTheProgramOut) {
  test::LogCapture log;
  FakeCapture fx;
  const auto t0 = fx.clock->now();
  fx.audio->queue_packet({t0 + 10ms, 480, 0, s16_packet(480, 1000)});
  fx.audio->queue_packet({t0 + 30ms, 480, 0, s16_packet(480, -1000)});
  PcmRecorder pipe(*fx.clock);
  pipe.close_after(2);

  run_wasapi_capture(fx.services(), std::make_unique<test::SinkTo>(pipe), false);

  ASSERT_EQ(pipe.blocks.size(), 2u);
  EXPECT_EQ(pipe.blocks[0].bytes, s16_packet(480, 1000));
  EXPECT_EQ(pipe.blocks[0].at, t0 + 10ms) << "the event wakes the thread when the packet is there";
  EXPECT_EQ(pipe.blocks[1].bytes, s16_packet(480, -1000));
  EXPECT_EQ(pipe.refused, 1u) << "the silence block after a second finds the pipe gone";
  EXPECT_EQ(test::messages_of(log, wasapi_log_target),
            (std::vector<std::string>{"process-loopback activate pid=4242 mode=PROCESS_LOOPBACK_MODE(1) blob=12",
                                      "wasapi process-loopback exclude self (all outputs)"}));
  EXPECT_EQ(fx.audio->script().calls_named("ActivateAudioInterfaceAsync"),
            std::vector<std::string>{
                "ActivateAudioInterfaceAsync(VAD\\Process_Loopback, vt=65 blob=12 type=1 pid=4242 mode=1)"});
  const auto clients = fx.audio->clients();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].excluded_pid, 4242u);
  EXPECT_EQ(clients[0].stream_flags, 0x80060000u);
  EXPECT_EQ(clients[0].format, test::s16_format(48000, 2));
  EXPECT_TRUE(clients[0].event_set && clients[0].started && clients[0].stopped && clients[0].released);
}

// Only the multimedia-role lookup (0, 1) fails here. The console-role retry (0, 0) succeeds,
// because a block still arrives after it.
TEST(WasapiCapture, DefaultEndpointFallsBackToTheConsoleRole) {
  FakeCapture fx;
  fx.audio->set_process_loopback(false);
  fx.audio->script().fail("GetDefaultAudioEndpoint",
                          p::WinError::from_hresult(p::hresult::not_found, "Element not found."));
  PcmRecorder pipe(*fx.clock);
  pipe.close_after(1);
  run_wasapi_capture(fx.services(), std::make_unique<test::SinkTo>(pipe), false);
  EXPECT_EQ(fx.audio->script().calls_named("GetDefaultAudioEndpoint"),
            (std::vector<std::string>{"GetDefaultAudioEndpoint(0, 1)", "GetDefaultAudioEndpoint(0, 0)"}));
  EXPECT_EQ(pipe.blocks.size(), 1u);
}

// One set-up step made to fail, with the text the thread logs last and whether it got as far as
// asking for the default endpoint.
struct FailureRow {
  const char* name;
  bool process_loopback;
  std::function<void(FakeCapture&)> plan;
  std::string last_message;  // the thread's last log line
  bool asks_default_endpoint = false;
};

// Lets gtest print a row by its name rather than dumping the struct, which holds a
// `std::function`.
void PrintTo(const FailureRow& row, std::ostream* out) { *out << row.name; }

// `unspecified` is shared by the rows that fail a step with a generic error.
// `default_capture_line` is what the rows whose activation fails end on, since they fall back and
// open the default device.
const p::WinError unspecified = p::WinError::from_hresult(p::hresult::fail, "Unspecified error");
const std::string default_capture_line = "wasapi loopback default 48000 Hz 2 ch 32 bit tag=65534";

// Self-road rows fail after activation has succeeded, so they end without a fallback. Activation
// rows fall back to the default device. Default-road rows fail after the lookup, except
// `enumerator`, which fails before any endpoint is asked for.
const FailureRow failure_rows[] = {
    {"com_apartment", true,
     [](FakeCapture& fx) {
       fx.com->script().fail("CoInitializeEx", p::WinError::from_hresult(static_cast<p::HResult>(0x80010106u), {}));
     },
     "wasapi loopback: 0x80010106"},
    {"self_initialize", true,
     [](FakeCapture& fx) {
       fx.audio->script().fail("Initialize", p::WinError::from_hresult(p::hresult::unsupported_format, {}));
     },
     "wasapi loopback: IAudioClient::Initialize: 0x88890008"},
    {"self_event", true,
     [](FakeCapture& fx) { fx.audio->script().fail("CreateEventW", p::win32_error(p::win32::not_enough_memory)); },
     "wasapi loopback: Not enough memory resources are available to process this command. (0x80070008)"},
    {"self_set_event", true,
     [](FakeCapture& fx) {
       fx.audio->script().fail("SetEventHandle", p::WinError::from_hresult(p::hresult::invalid_arg, {}));
     },
     "wasapi loopback: 0x80070057"},
    {"self_get_service", true, [](FakeCapture& fx) { fx.audio->script().fail("GetService", unspecified); },
     "wasapi loopback: Unspecified error (0x80004005)"},
    {"self_start", true, [](FakeCapture& fx) { fx.audio->script().fail("Start", unspecified); },
     "wasapi loopback: 0x80004005"},
    {"activation_result", true,
     [](FakeCapture& fx) { fx.audio->fail_activation(4242, static_cast<p::HResult>(0x80070005u)); },
     default_capture_line, true},
    {"activation_null", true, [](FakeCapture& fx) { fx.audio->fail_activation(4242, p::hresult::ok, true); },
     default_capture_line, true},
    {"activate_result_call", true, [](FakeCapture& fx) { fx.audio->script().fail("GetActivateResult", unspecified); },
     default_capture_line, true},
    {"enumerator", false, [](FakeCapture& fx) { fx.audio->script().fail("CoCreateInstance", unspecified); },
     "wasapi loopback: Unspecified error (0x80004005)"},
    {"no_default_endpoint", false,
     [](FakeCapture& fx) {
       // Unlike the console-role test above, the extra arguments make the lookup fail for the
       // retry as well, so the thread ends on the not-found text.
       fx.audio->script().fail("GetDefaultAudioEndpoint",
                               p::WinError::from_hresult(p::hresult::not_found, "Element not found."), 0, 2);
     },
     "wasapi loopback: Element not found. (0x80070490)", true},
    {"activate_default", false, [](FakeCapture& fx) { fx.audio->script().fail("Activate", unspecified); },
     "wasapi loopback: Unspecified error (0x80004005)", true},
    {"mix_format_call", false, [](FakeCapture& fx) { fx.audio->script().fail("GetMixFormat", unspecified); },
     "wasapi loopback: Unspecified error (0x80004005)", true},
    {"mix_format_null", false, [](FakeCapture& fx) { fx.audio->set_mix_format(std::nullopt); },
     "wasapi loopback: GetMixFormat null", true},
    {"default_initialize", false,
     [](FakeCapture& fx) {
       fx.audio->script().fail("Initialize", p::WinError::from_hresult(p::hresult::unsupported_format, {}));
     },
     "wasapi loopback: IAudioClient::Initialize: 0x88890008", true},
    {"default_start", false, [](FakeCapture& fx) { fx.audio->script().fail("Start", unspecified); },
     "wasapi loopback: 0x80004005", true},
};

class WasapiCaptureFailure : public ::testing::TestWithParam<FailureRow> {};

TEST_P(WasapiCaptureFailure, EndsWithItsText) {
  const FailureRow& row = GetParam();
  test::LogCapture log;
  FakeCapture fx;
  fx.audio->set_process_loopback(row.process_loopback);
  row.plan(fx);
  PcmRecorder pipe(*fx.clock);
  // Rows whose set-up still succeeds, namely the activation fallbacks, would capture on. Closing
  // the pipe at 1.5 s refuses the silence block due at 2 s and ends them.
  pipe.close_at(fx.clock->now() + 1500ms);

  run_wasapi_capture(fx.services(), std::make_unique<test::SinkTo>(pipe), false);

  const auto messages = test::messages_of(log, wasapi_log_target);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), row.last_message);
  EXPECT_EQ(fx.audio->script().count("GetDefaultAudioEndpoint") > 0, row.asks_default_endpoint);
  // Every client that was created is released, whichever step failed.
  for (const auto& client : fx.audio->clients()) EXPECT_TRUE(client.released);
}

INSTANTIATE_TEST_SUITE_P(Steps, WasapiCaptureFailure, ::testing::ValuesIn(failure_rows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WasapiCapture, ActivationFailuresAreToldBeforeTheFallback) {
  test::LogCapture log;
  FakeCapture fx;
  fx.audio->fail_activation(4242, static_cast<p::HResult>(0x80070005u));
  PcmRecorder pipe(*fx.clock);
  // The first write is refused, so the thread ends right after set-up. Messages 0 to 2 are then
  // activation, failure and fallback, and the failure shows the bare result code.
  pipe.close_after(0);
  run_wasapi_capture(fx.services(), std::make_unique<test::SinkTo>(pipe), false);
  const auto messages = test::messages_of(log, wasapi_log_target);
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[1], "exclude self failed (0x80070005)");
  EXPECT_EQ(messages[2], "process loopback unavailable; default render device");
}

// The loop asks its check once for each second of the manual clock and writes a silence block each
// time no data came. A false answer ends it with `Rebind`.
TEST(CaptureLoop, AsksItsCheckOnceASecondAndEndsForARebind) {
  FakeCapture fx;
  auto client = open_default_loopback(*fx.audio);
  ASSERT_TRUE(client);
  const auto t0 = fx.clock->now();
  std::vector<std::chrono::steady_clock::time_point> asked;
  PcmRecorder pipe(*fx.clock);
  const LoopEnd end = run_capture_loop(
      *client, pipe, WaitMode::Poll,
      [&] {
        asked.push_back(fx.clock->now());
        // The first two asks, at 1 s and 2 s, answer true. The third, at 3 s, answers false.
        return asked.size() < 3;
      },
      *fx.clock, *fx.clock);
  EXPECT_EQ(end, LoopEnd::Rebind);
  EXPECT_EQ(asked, (std::vector{t0 + 1s, t0 + 2s, t0 + 3s}));
  EXPECT_EQ(pipe.blocks.size(), 3u) << "one silence block a second meanwhile";
  EXPECT_TRUE(fx.audio->clients().front().stopped);
}

TEST(CaptureLoop, DataKeepsTheSilenceBlockAway) {
  FakeCapture fx;
  // With a 16-bit mix format, the one-frame packets queued below become 4-byte blocks.
  fx.audio->set_mix_format(test::s16_format(48000, 2));
  auto client = open_default_loopback(*fx.audio);
  ASSERT_TRUE(client);
  const auto t0 = fx.clock->now();
  // A packet every 900 ms: never a full second without data until 2.7 s.
  for (int i = 1; i <= 3; ++i) fx.audio->queue_packet({t0 + i * 900ms, 1, 0, s16_packet(1, 5)});
  PcmRecorder pipe(*fx.clock);
  pipe.close_at(t0 + 3800ms);
  // No check is given, so only the pipe closing can end the loop. The next silence block, due at
  // 4.7 s, comes after the close at 3.8 s and is refused.
  EXPECT_EQ(run_capture_loop(*client, pipe, WaitMode::Poll, {}, *fx.clock, *fx.clock), LoopEnd::PipeClosed);
  ASSERT_EQ(pipe.blocks.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pipe.blocks[i].bytes.size(), 4u) << i;
  // The last data arrives at 2.7 s, so the silence block falls one second later, at 3.7 s.
  EXPECT_EQ(pipe.blocks[3].at, t0 + 3700ms) << "the first silent second ends 1 s after the last data";
  EXPECT_EQ(pipe.blocks[3].bytes.size(), pcm_block_bytes);
}

// What the pipe holds now, without waiting.
std::size_t readable_bytes(const p::PipeEnd& end) {
  // FIONREAD reports the bytes queued in the pipe. The result of the ioctl is not checked, and `n`
  // stays 0 if it fails.
  int n = 0;
  ::ioctl(end.native_handle(), FIONREAD, &n);
  return static_cast<std::size_t>(n);
}

// PipeSink holds back any partial block, so after each write exactly the whole blocks sent so far
// are readable. For example, 5000 bytes leave one 3840-byte block readable and 1160 bytes held;
// the next 2680 bytes complete a second block, making 7680 readable.
TEST(PipeSink, PassesTheStreamOnInWholeBlocks) {
  struct Case {
    const char* name;
    std::vector<std::size_t> writes;
  };
  const Case cases[] = {
      {"two halves", {1920, 1920}},
      {"one block", {pcm_block_bytes}},
      {"more than a block, then its rest", {5000, 2680}},
      {"small packets across three blocks", {1764, 1764, 1764, 1764, 1764, 1764, 1764, 100}},
      {"two blocks and a part at once", {2 * pcm_block_bytes + 7}},
      {"nothing", {0, 0}},
  };
  for (const auto& c : cases) {
    auto pipe = p::create_pipe();
    ASSERT_TRUE(pipe);
    p::PipeEnd reader = std::move(pipe->read);
    PipeSink sink(std::move(pipe->write));
    std::vector<std::uint8_t> sent;
    for (const std::size_t n : c.writes) {
      // Every byte tells its place in the stream.
      std::vector<std::uint8_t> bytes(n);
      // Counting modulo 251 keeps the pattern from repeating at block boundaries, so a dropped,
      // doubled or reordered byte changes the comparison.
      for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((sent.size() + i) % 251);
      sent.insert(sent.end(), bytes.begin(), bytes.end());
      ASSERT_TRUE(sink.write(bytes)) << c.name;
      // Bytes sent, rounded down to a whole number of blocks: 3840 bytes after "two halves", and 0
      // after the first half alone.
      EXPECT_EQ(readable_bytes(reader), sent.size() - sent.size() % pcm_block_bytes) << c.name;
    }
    std::vector<std::uint8_t> got(readable_bytes(reader));
    if (!got.empty()) {
      // Reads only when something is there, so the "nothing" case, which leaves the pipe empty,
      // reads nothing.
      ASSERT_EQ(reader.read_full(got).value_or(0), got.size()) << c.name;
    }
    // `got` is compared with the start of `sent` only, since the held tail of a partial block
    // never reached the pipe.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin())) << c.name;
  }
}

TEST(PipeSink, AGoneReaderFailsTheWriteThatCompletesABlock) {
  auto pipe = p::create_pipe();
  ASSERT_TRUE(pipe);
  PipeSink sink(std::move(pipe->write));
  pipe->read.close();
  const std::vector<std::uint8_t> packet(1920, 1);
  // 1920 bytes are half a block, so all of it is held and the closed reader is not touched yet.
  EXPECT_TRUE(sink.write(packet)) << "held: nothing reaches the pipe yet";
  // The second 1920 bytes complete a 3840-byte block. Writing it into a pipe with no reader fails,
  // and `write` reports it.
  EXPECT_FALSE(sink.write(packet));
}

}  // namespace
}  // namespace velto::media
