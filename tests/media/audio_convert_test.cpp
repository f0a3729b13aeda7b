// The conversion of captured packets into the pipeline's stream, driven
// through a fake device's default loopback client: every packet format the
// device may hand out becomes 48 kHz stereo s16le.

#include "media/audio_convert.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "media/audio_wasapi.hpp"
#include "platform/fake/fake_loopback_audio.hpp"
#include "tests/media/pcm_recorder.hpp"

namespace velto::media {
namespace {

namespace p = velto::platform;
using namespace std::chrono_literals;
using test::float_format;
using test::s16_format;

// Turn sample lists into the raw bytes a fake packet carries, so each row can state its packet as
// samples rather than bytes.
std::vector<std::uint8_t> floats(std::vector<float> v) { return test::pcm_bytes(std::span<const float>(v)); }
std::vector<std::uint8_t> shorts(std::vector<std::int16_t> v) {
  return test::pcm_bytes(std::span<const std::int16_t>(v));
}

// One packet case: the mix format the fake device reports, the packet's frame count, buffer flags
// and bytes, and what the pipe must then hold.
struct Row {
  const char* name;
  p::WaveFormat format;
  std::uint32_t frames;
  std::uint32_t flags;
  std::vector<std::uint8_t> data;  // empty: a null data pointer
  // What reaches the pipe: these samples, or `out_frames` frames of which
  // only the count is checked (all zeros when `zeros`).
  std::optional<std::vector<std::int16_t>> samples;
  // Checked only when `samples` is empty: the pipe must then hold exactly `out_frames` ×
  // pcm_frame_bytes bytes.
  std::size_t out_frames = 0;
  bool zeros = false;
};

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();
// Under this flag the rows expect zeros in place of the packet's data, at the resampled length.
constexpr std::uint32_t silent = p::audclnt_bufferflags_silent;

// frames × channels interleaved floats cycling 0.00 to 0.99; rows using it check only the output's
// length or its zeros. ramp(441, 2) gives 882 floats.
std::vector<std::uint8_t> ramp(std::uint32_t frames, std::uint16_t channels) {
  std::vector<float> v;
  for (std::uint32_t i = 0; i < frames * channels; ++i) v.push_back(static_cast<float>(i % 100) / 100.0f);
  return floats(v);
}

// Worked numbers: 441 frames at 44.1 kHz give 441 × 48000 / 44100 = 480; 100000 silent frames give
// 4,800,000,000 / 44100 = 108843.5, kept as 108843, with a product past 32 bits. Floats scale by
// 32767 and truncate toward zero: 0.5 gives 16383, −0.99999 gives −32766, and ±1.5 and ±inf clamp
// to ±32767, NaN to 0. At 24 kHz each frame becomes two: position 0.5 between 1 and 2 gives 1.5,
// rounded to 2, and the last half-step holds 2.
const Row rows[] = {
    {.name = "float_44k1_441_frames_gives_480",
     .format = float_format(44100, 2),
     .frames = 441,
     .flags = 0,
     .data = ramp(441, 2),
     .samples = std::nullopt,
     .out_frames = 480},
    {.name = "float_limits_and_nan",
     .format = float_format(48000, 2),
     .frames = 2,
     .flags = 0,
     .data = floats({1.5f, -1.5f, 0.5f, nan}),
     .samples = std::vector<std::int16_t>{32767, -32767, 16383, 0}},
    {.name = "float_ends_truncate_toward_zero",
     .format = float_format(48000, 2),
     .frames = 3,
     .flags = 0,
     .data = floats({-1.0f, 1.0f, inf, -inf, 2e-5f, -0.99999f}),
     .samples = std::vector<std::int16_t>{-32767, 32767, 32767, -32767, 0, -32766}},
    {.name = "mono_s16_doubled",
     .format = s16_format(48000, 1),
     .frames = 2,
     .flags = 0,
     .data = shorts({100, -200}),
     .samples = std::vector<std::int16_t>{100, 100, -200, -200}},
    {.name = "no_channels_counts_as_mono",
     .format = s16_format(48000, 0),
     .frames = 2,
     .flags = 0,
     .data = shorts({5, 6}),
     .samples = std::vector<std::int16_t>{5, 5, 6, 6}},
    {.name = "six_channels_keep_the_first_two",
     .format = float_format(48000, 6),
     .frames = 1,
     .flags = 0,
     .data = floats({0.5f, -0.5f, 0.9f, 0.9f, 0.9f, 0.9f}),
     .samples = std::vector<std::int16_t>{16383, -16383}},
    {.name = "silent_441_at_44k1_gives_480_zero_frames",
     .format = float_format(44100, 2),
     .frames = 441,
     .flags = silent,
     .data = ramp(441, 2),
     .samples = std::nullopt,
     .out_frames = 480,
     .zeros = true},
    {.name = "silent_without_frames_writes_nothing",
     .format = float_format(48000, 2),
     .frames = 0,
     .flags = silent,
     .data = ramp(1, 2),
     .samples = std::nullopt,
     .out_frames = 0},
    {.name = "silent_frame_count_in_64_bits",
     .format = float_format(44100, 2),
     .frames = 100000,
     .flags = silent,
     .data = std::vector<std::uint8_t>(8),
     .samples = std::nullopt,
     .out_frames = 108843,
     .zeros = true},
    {.name = "silent_single_frame_at_96k_keeps_one",
     .format = float_format(96000, 2),
     .frames = 1,
     .flags = silent,
     .data = ramp(1, 2),
     .samples = std::nullopt,
     .out_frames = 1,
     .zeros = true},
    {.name = "one_frame_at_96k_is_written_unchanged",
     .format = s16_format(96000, 2),
     .frames = 1,
     .flags = 0,
     .data = shorts({7, -7}),
     .samples = std::vector<std::int16_t>{7, -7}},
    {.name = "24k_interpolates_halves_away_from_zero",
     .format = s16_format(24000, 2),
     .frames = 2,
     .flags = 0,
     .data = shorts({1, -1, 2, -2}),
     .samples = std::vector<std::int16_t>{1, -1, 2, -2, 2, -2, 2, -2}},
    {.name = "discontinuity_is_played_through",
     .format = s16_format(48000, 2),
     .frames = 1,
     .flags = p::audclnt_bufferflags_data_discontinuity,
     .data = shorts({3, 4}),
     .samples = std::vector<std::int16_t>{3, 4}},
    {.name = "null_data_writes_nothing",
     .format = s16_format(48000, 2),
     .frames = 10,
     .flags = 0,
     .data = {},
     .samples = std::nullopt,
     .out_frames = 0},
};

// Lets gtest name a failing row by its name instead of dumping its bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class PacketConversion : public ::testing::TestWithParam<Row> {};

TEST_P(PacketConversion, ReachesThePipeAs48kStereo) {
  const Row& row = GetParam();
  // The packet is stamped with this clock's current time, so it is due when the drain runs; the
  // clock is never advanced.
  auto clock = std::make_shared<base::ManualClock>();
  p::fake::FakeLoopbackAudio audio(clock);
  audio.set_mix_format(row.format);
  auto client = open_default_loopback(audio);
  ASSERT_TRUE(client) << client.error();
  audio.queue_packet(p::fake::FakePacket{clock->now(), row.frames, row.flags, row.data});

  test::PcmRecorder pipe(*clock);
  PcmConverter converter(client->format);
  const DrainOutcome outcome = drain_capture_packets(*client->capture, pipe, converter);

  const auto bytes = pipe.bytes();
  const auto samples = test::s16_samples(bytes);
  if (row.samples) {
    EXPECT_EQ(samples, *row.samples);
  } else {
    EXPECT_EQ(bytes.size(), row.out_frames * pcm_frame_bytes);
    if (row.zeros) {
      EXPECT_TRUE(std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; }));
    }
  }
  // A silent packet with frames and bytes still counts as written; only a zero frame count or a
  // null buffer writes nothing.
  EXPECT_EQ(outcome.wrote_data, row.frames > 0 && !row.data.empty());
  EXPECT_FALSE(outcome.pipe_closed);
  if (row.frames == 0) {
    // A packet without frames is no packet: the device reports none waiting.
    EXPECT_EQ(audio.script().count("GetBuffer"), 0u);
  } else {
    // Each packet with frames is taken and released exactly once, with its own frame count.
    EXPECT_EQ(audio.packets_left(), 0u);
    EXPECT_EQ(audio.script().calls_named("ReleaseBuffer"),
              std::vector<std::string>{fmt::format("ReleaseBuffer({})", row.frames)});
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, PacketConversion, ::testing::ValuesIn(rows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PacketConversion, ResamplingFollowsTheLine) {
  // 44.1 kHz: output frame j sits at j × 44100 / 48000 between two inputs.
  PcmConverter converter(CaptureFormat{44100, 1, 16, p::wave_format_pcm});
  const auto in = shorts({0, 1000, 2001, 3000});
  // Mono input is copied to both channels, hence every value twice; each position is interpolated
  // and rounded: 918.75 gives 919, 1000 + 0.8375 × 1001 ≈ 1838.3 gives 1838, 2001 + 0.75625 × 999
  // ≈ 2756.5 gives 2756.
  const auto out = test::s16_samples(converter.convert(in.data(), 4, false));
  // n_out = 4 × 48000 / 44100 = 4; positions 0, 0.91875, 1.8375, 2.75625.
  EXPECT_EQ(out, (std::vector<std::int16_t>{0, 0, 919, 919, 1838, 1838, 2756, 2756}));
}

TEST(PacketConversion, WideSamplesAreNeverReadPastThePacket) {
  // A mix format claiming 8-bit samples would be read as 16-bit ones, twice
  // as wide as the packet: only the frames inside the packet are converted.
  PcmConverter converter(CaptureFormat{48000, 2, 8, p::wave_format_pcm});
  const std::vector<std::uint8_t> packet{1, 0, 2, 0, 3, 0, 4, 0};  // 4 frames × 2 channels × 1 byte
  // 4 frames × 2 channels × 1 byte = 8, the packet's own size.
  EXPECT_EQ(converter.packet_bytes(4), packet.size());
  const auto out = test::s16_samples(converter.convert(packet.data(), 4, false));
  // The 8 bytes read as 16-bit little-endian values give 1, 2, 3 and 4: two stereo frames, not the
  // four the packet claims.
  EXPECT_EQ(out, (std::vector<std::int16_t>{1, 2, 3, 4}));
}

TEST(PacketDrain, TakesEveryWaitingPacketAndStopsAtAFailedBuffer) {
  auto clock = std::make_shared<base::ManualClock>();
  p::fake::FakeLoopbackAudio audio(clock);
  audio.set_mix_format(s16_format(48000, 2));
  auto client = open_default_loopback(audio);
  ASSERT_TRUE(client);
  for (std::int16_t v : {1, 2, 3}) audio.queue_packet({clock->now(), 1, 0, shorts({v, v})});
  // This packet stays queued through both drains, since the manual clock never reaches its time.
  audio.queue_packet({clock->now() + 10ms, 1, 0, shorts({9, 9})});  // not due yet
  // The GetBuffer failure set up here stops the first drain after two packets, as the samples
  // below show.
  audio.script().fail("GetBuffer", p::WinError::from_hresult(p::hresult::fail, {}), 2);

  test::PcmRecorder pipe(*clock);
  PcmConverter converter(client->format);
  auto outcome = drain_capture_packets(*client->capture, pipe, converter);
  EXPECT_TRUE(outcome.wrote_data);
  EXPECT_EQ(test::s16_samples(pipe.bytes()), (std::vector<std::int16_t>{1, 1, 2, 2}));

  // The next drain goes on where the failed one stopped.
  outcome = drain_capture_packets(*client->capture, pipe, converter);
  EXPECT_EQ(test::s16_samples(pipe.bytes()), (std::vector<std::int16_t>{1, 1, 2, 2, 3, 3}));
  // The second drain takes packet 3 and stops at the one not yet due.
  EXPECT_EQ(audio.packets_left(), 1u);
}

TEST(PacketDrain, AFailedWriteReleasesThePacketAndReportsThePipe) {
  auto clock = std::make_shared<base::ManualClock>();
  p::fake::FakeLoopbackAudio audio(clock);
  audio.set_mix_format(s16_format(48000, 2));
  auto client = open_default_loopback(audio);
  ASSERT_TRUE(client);
  audio.queue_packet({clock->now(), 1, 0, shorts({1, 1})});
  audio.queue_packet({clock->now(), 1, 0, shorts({2, 2})});
  test::PcmRecorder pipe(*clock);
  // The pipe is closed from its first write on, so converting the first packet fails at the write.
  pipe.close_after(0);
  PcmConverter converter(client->format);
  const auto outcome = drain_capture_packets(*client->capture, pipe, converter);
  EXPECT_TRUE(outcome.pipe_closed);
  EXPECT_TRUE(outcome.wrote_data);
  // The failed write still releases its packet once, and the drain stops there, leaving the second
  // packet queued.
  EXPECT_EQ(audio.script().count("ReleaseBuffer"), 1u);
  EXPECT_EQ(audio.packets_left(), 1u);
}

}  // namespace
}  // namespace velto::media
