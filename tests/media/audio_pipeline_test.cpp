// The audio pipeline: the source choice, the external capture program found
// and run as a real child with real pipes (shell scripts), the encoder
// thread's ends, and the in-process source over a fake device.

#include "media/audio_pipeline.hpp"

#include <fcntl.h>
#include <opus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tests/media/fake_capture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace velto::media {
namespace {

namespace fs = std::filesystem;
namespace p = velto::platform;
using namespace std::chrono_literals;

// Used as the receive time-out and as the wait for asynchronous log lines.
constexpr auto patience = 10s;  // an upper bound for things that happen at once

// Writes a /bin/sh script and gives its owner read, write and execute rights. The temporary stream
// is flushed and closed at the end of the statement, before the permissions change.
void write_script(const fs::path& path, std::string_view body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// Selects the "sck" source and names the given program through sck_audio.
AudioSettings sck_settings(const fs::path& program) {
  AudioSettings s;
  s.audio = "sck";
  s.sck_audio = program.string();
  return s;
}

// Every packet until the channel closes; fails the test on a time-out.
std::vector<AudioPacket> drain(AudioPacketReceiver& packets) {
  // Collects until the channel reports Closed. A time-out fails the test but still returns what
  // was gathered.
  std::vector<AudioPacket> all;
  for (;;) {
    auto next = packets.recv_for(patience);
    if (!next) {
      EXPECT_EQ(next.error(), base::RecvTimeoutError::Closed);
      return all;
    }
    all.push_back(std::move(*next));
  }
}

// 20 ms of interleaved stereo samples decoded from one packet.
std::vector<std::int16_t> decode(OpusDecoder* decoder, const AudioPacket& packet) {
  // 960 frames per channel at 48 kHz is 20 ms; two interleaved channels make 1920 samples.
  std::vector<std::int16_t> pcm(960 * 2);
  // The final 0 asks for normal decoding, not forward error correction.
  const int n =
      opus_decode(decoder, packet.data.data(), static_cast<opus_int32>(packet.data.size()), pcm.data(), 960, 0);
  // A full 20 ms frame is expected from each packet.
  EXPECT_EQ(n, 960);
  return pcm;
}

// Unset settings mean "loop". Every other value, including case and whitespace variants and the
// empty string, makes start_audio_pipeline fail with a message that quotes the value.
TEST(AudioSource, OnlyLoopAndSckAreKnown) {
  EXPECT_EQ(audio_source(AudioSettings{}), "loop");
  test::FakeCapture fx;
  for (std::string value : {"LOOP", " loop", "loop ", "", "ffmpeg"}) {
    AudioSettings settings;
    settings.audio = value;
    auto started = start_audio_pipeline(false, settings, fx.services());
    ASSERT_FALSE(started) << value;
    EXPECT_EQ(started.error().message(),
              "no in-process audio source for s16le=" + value + " (the ffmpeg capture branch is gone)");
  }
}

// Bytes that are not valid UTF-8 leave both variables unset, so the source falls back to "loop".
// exe_dir is still filled from the test binary's folder.
TEST(AudioSource, EnvironmentThatIsNotUtf8CountsAsUnset) {
  {
    test::ScopedEnv audio("VELTO_AUDIO", "\xff\xfe");
    test::ScopedEnv sck("VELTO_SCK_AUDIO", "/tmp/\xff");
    const auto settings = AudioSettings::from_environment();
    EXPECT_EQ(settings.audio, std::nullopt);
    EXPECT_EQ(settings.sck_audio, std::nullopt);
    EXPECT_EQ(audio_source(settings), "loop");
    ASSERT_TRUE(settings.exe_dir);
    EXPECT_EQ(settings.exe_dir->filename(), "tests");
  }
  // Once the inner scope has restored the variables, a valid value is read as is.
  test::ScopedEnv audio("VELTO_AUDIO", "sck");
  EXPECT_EQ(AudioSettings::from_environment().audio, "sck");
}

// The lookup order is: the variable if it names a regular file, then velto-sck-audio beside the
// program, then PATH entries. A folder or missing path in the variable is passed over, and so are
// entries such as "relative" and ".".
TEST(SckProgram, TakesTheFirstCandidateThatIsAFile) {
  test::TempDir dir;
  const auto exe_dir = dir / "bin";
  const auto path_dir = dir / "path";
  fs::create_directories(exe_dir);
  fs::create_directories(path_dir);
  fs::create_directories(dir / "folder");
  write_script(dir / "named", "");
  write_script(exe_dir / "velto-sck-audio", "");
  write_script(path_dir / "velto-sck-audio", "");

  struct Row {
    const char* name;
    std::optional<std::string> env;
    bool beside;
    std::string search_path;
    std::optional<fs::path> found;
  };
  const Row rows[] = {
      {"variable", (dir / "named").string(), true, path_dir.string(), dir / "named"},
      {"variable_names_a_folder", (dir / "folder").string(), true, path_dir.string(), exe_dir / "velto-sck-audio"},
      {"variable_names_nothing", (dir / "missing").string(), true, path_dir.string(), exe_dir / "velto-sck-audio"},
      {"beside_the_program", std::nullopt, true, path_dir.string(), exe_dir / "velto-sck-audio"},
      {"along_path", std::nullopt, false, "relative:" + path_dir.string(), path_dir / "velto-sck-audio"},
      {"nowhere", std::nullopt, false, ".:" + (dir / "folder").string(), std::nullopt},
  };
  const auto saved = fs::current_path();
  // A program in the current folder is never taken.
  fs::current_path(exe_dir);
  for (const Row& row : rows) {
    AudioSettings settings;
    settings.sck_audio = row.env;
    if (row.beside) settings.exe_dir = exe_dir;
    settings.search_path = row.search_path;
    auto found = find_sck_program(settings);
    if (row.found) {
      ASSERT_TRUE(found) << row.name;
      EXPECT_EQ(*found, *row.found) << row.name;
    } else {
      ASSERT_FALSE(found) << row.name;
      EXPECT_EQ(found.error().message(), "velto-sck-audio missing (rebuild the Mac app)");
    }
  }
  fs::current_path(saved);
}

// 7780 bytes is two 3840-byte blocks (960 stereo frames of 16-bit samples, 20 ms each) plus 100
// bytes. Each block becomes one packet and the tail none. The program's stderr is logged once, at
// the end.
TEST(SckPipeline, TwoBlocksAndATailGiveTwoPacketsAndTheProgramsWordsOnce) {
  test::TempDir dir;
  const auto program = dir / "capture.sh";
  // Two 3840-byte blocks and 100 bytes more, with diagnostics around them.
  write_script(program, "echo \"started with $*\" >&2\nhead -c 7780 /dev/zero\necho '  last words  ' >&2\n");
  test::LogCapture log;
  test::FakeCapture fx;
  auto pipeline = start_audio_pipeline(true, sck_settings(program), fx.services());
  ASSERT_TRUE(pipeline) << pipeline.error().message();
  EXPECT_EQ(pipeline->source(), "sck");
  // Hands over the receiving end of the packet channel.
  auto packets = pipeline->take_packets();
  ASSERT_TRUE(packets);
  // A second take gives nothing.
  EXPECT_FALSE(pipeline->take_packets()) << "the receiving end is handed out once";

  const auto all = drain(*packets);
  ASSERT_EQ(all.size(), 2u);
  OpusDecoder* decoder = opus_decoder_create(48000, 2, nullptr);
  for (const auto& packet : all) {
    EXPECT_EQ(packet.duration, 20ms);
    EXPECT_TRUE(packet.keyframe);
    EXPECT_FALSE(packet.hold);
    EXPECT_EQ(packet.stamp, std::nullopt);
    EXPECT_GT(packet.data.size(), 0u);
    // Each packet is non-empty and no larger than opus_max_packet_bytes.
    EXPECT_LE(packet.data.size(), opus_max_packet_bytes);
    const auto pcm = decode(decoder, packet);
    // Zero input decodes to zero samples.
    EXPECT_TRUE(std::ranges::all_of(pcm, [](std::int16_t s) { return s == 0; }));
  }
  opus_decoder_destroy(decoder);
  // Constant bit rate: both packets have the same size.
  EXPECT_EQ(all[0].data.size(), all[1].data.size());

  // The stderr line is logged from another thread, so wait for it before stopping and reading the
  // log.
  ASSERT_TRUE(log.wait_for("sck-audio:", patience));
  EXPECT_TRUE(pipeline->stop());
  const auto messages = test::messages_of(log, audio_log_target);
  // The program got --exclude-discord because the first argument was true. The stderr text is
  // trimmed as a whole, and later lines are indented by four spaces. So "  last words  " keeps its
  // two leading spaces after the indent (six in all) and loses its trailing ones.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "audio pipeline s16le=sck exclude_discord=true (in-process opus)",
                          "sck-audio: started with --exclude-discord\n      last words",
                      }));
}

// The script prints its argument count $# in brackets.
TEST(SckPipeline, WithoutExclusionTheProgramGetsNoArgument) {
  test::TempDir dir;
  const auto program = dir / "capture.sh";
  write_script(program, "echo \"[$#]\" >&2\n");
  test::LogCapture log;
  test::FakeCapture fx;
  auto pipeline = start_audio_pipeline(false, sck_settings(program), fx.services());
  ASSERT_TRUE(pipeline);
  ASSERT_TRUE(log.wait_for("sck-audio:", patience));
  EXPECT_TRUE(log.contains("sck-audio: [0]"));
  EXPECT_TRUE(log.contains("audio pipeline s16le=sck exclude_discord=false (in-process opus)"));
}

// The file lacks execute permission, so starting it fails with an Io error carrying the system's
// text.
TEST(SckPipeline, AProgramThatCannotStartIsAnInputOutputError) {
  test::TempDir dir;
  const auto program = dir / "not-executable";
  std::ofstream(program) << "#!/bin/sh\n";
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  test::FakeCapture fx;
  auto pipeline = start_audio_pipeline(false, sck_settings(program), fx.services());
  ASSERT_FALSE(pipeline);
  EXPECT_EQ(pipeline.error().kind(), MediaError::Kind::Io);
  EXPECT_EQ(pipeline.error().message(), "io: Permission denied");
}

// The script writes its pid, then execs cat, so the same pid streams zeros until killed.
TEST(SckPipeline, StopEndsAndReapsAProgramThatKeepsStreaming) {
  test::TempDir dir;
  const auto program = dir / "capture.sh";
  const auto pid_file = dir / "pid";
  write_script(program, "echo $$ > " + pid_file.string() + "\nexec cat /dev/zero\n");
  test::FakeCapture fx;
  auto pipeline = start_audio_pipeline(false, sck_settings(program), fx.services());
  ASSERT_TRUE(pipeline);
  auto packets = pipeline->take_packets();
  // One packet proves the program is running before it is stopped.
  ASSERT_TRUE(packets->recv_for(patience)) << "the program streams";
  std::string pid;
  std::ifstream(pid_file) >> pid;
  ASSERT_FALSE(pid.empty());

  EXPECT_TRUE(pipeline->stop(5s));
  // No /proc entry means the process is neither running nor left as a zombie.
  EXPECT_FALSE(fs::exists("/proc/" + pid)) << "ended and reaped";
  // The queued packets can still be taken; then the channel closes.
  const auto rest = drain(*packets);
  // Packets already queued, at most the channel's capacity plus one, remain to be drained.
  EXPECT_LE(rest.size(), audio_packet_capacity + 1);
}

TEST(SckPipeline, DroppingThePipelineStopsIt) {
  test::TempDir dir;
  const auto program = dir / "capture.sh";
  const auto pid_file = dir / "pid";
  write_script(program, "echo $$ > " + pid_file.string() + "\nexec cat /dev/zero\n");
  test::FakeCapture fx;
  std::string pid;
  {
    auto pipeline = start_audio_pipeline(false, sck_settings(program), fx.services());
    ASSERT_TRUE(pipeline);
    // The receiving end stays in the pipeline: the encoder thread fills the
    // channel and waits; dropping the pipeline lets go of it.
    auto packets = pipeline->take_packets();
    ASSERT_TRUE(packets->recv_for(patience));
    std::ifstream(pid_file) >> pid;
  }
  // The pipeline's destruction ended and reaped the program.
  EXPECT_FALSE(fs::exists("/proc/" + pid));
}

// Empty input, whitespace-only input or bytes that are not UTF-8 log nothing. Otherwise the text
// is trimmed, prefixed with "sck-audio: ", and each later line is indented by four spaces.
TEST(CaptureStderr, LogsTextOnlyWhenThereIsSome) {
  struct Row {
    std::string bytes;
    std::optional<std::string> logged;
  };
  for (const Row& row : {Row{"", std::nullopt}, Row{" \n\t \r\n", std::nullopt}, Row{"\xff\xfe oops", std::nullopt},
                         Row{"\n  one\ntwo  \n", "sck-audio: one\n    two"}}) {
    test::LogCapture log;
    auto pipe = p::create_pipe();
    ASSERT_TRUE(pipe);
    ASSERT_TRUE(pipe->write.write_all({reinterpret_cast<const std::uint8_t*>(row.bytes.data()), row.bytes.size()}));
    // Closing the writing end lets the read reach end-of-file, so the call below returns.
    pipe->write.close();
    log_capture_stderr(std::move(pipe->read));
    const auto messages = test::messages_of(log, audio_log_target);
    if (row.logged) {
      EXPECT_EQ(messages, std::vector<std::string>{*row.logged});
    } else {
      EXPECT_TRUE(messages.empty()) << row.bytes;
    }
  }
}

// The encoder thread on its own, over a real pipe.
class OpusEncoderThread : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = p::create_pipe();
    ASSERT_TRUE(made);
    pipe = std::move(*made);
  }
  // Starts `run_opus_encoder` on the pipe's reading end.
  std::thread start(StopFlag stop_flag = std::make_shared<std::atomic<bool>>(false)) {
    auto encoder = OpusEncoder::create(OpusSettings{});
    EXPECT_TRUE(encoder);
    return std::thread([input = std::move(pipe.read), stop_flag, sender = std::move(channel.first),
                        encoder = std::move(*encoder)]() mutable {
      run_opus_encoder(std::move(input), std::move(stop_flag), std::move(sender), std::move(encoder), 2);
    });
  }
  bool write(std::size_t bytes) {
    // Every byte is 0x11.
    const std::vector<std::uint8_t> data(bytes, 0x11);
    return pipe.write.write_all(data).has_value();
  }

  p::Pipe pipe;
  std::pair<AudioPacketSender, AudioPacketReceiver> channel = base::make_channel<AudioPacket>(audio_packet_capacity);
};

TEST_F(OpusEncoderThread, APartBlockAtTheEndMakesNoPacketAndNoLine) {
  test::LogCapture log;
  auto worker = start();
  // One whole block followed by a 100-byte remainder before end-of-file.
  ASSERT_TRUE(write(pcm_block_bytes + 100));
  pipe.write.close();
  // Only the whole block becomes a packet. The remainder is dropped, and no line is logged.
  EXPECT_EQ(drain(channel.second).size(), 1u);
  worker.join();
  EXPECT_TRUE(test::messages_of(log, audio_log_target).empty());
}

TEST_F(OpusEncoderThread, AFailedReadIsLoggedOnce) {
  test::LogCapture log;
  // A folder opened for reading answers every read with an error.
  pipe.read = p::PipeEnd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto worker = start();
  EXPECT_TRUE(drain(channel.second).empty());
  worker.join();
  // A single line carrying the system's error text.
  EXPECT_EQ(test::messages_of(log, audio_log_target), std::vector<std::string>{"audio pcm read: Is a directory"});
}

TEST_F(OpusEncoderThread, AFullChannelHoldsTheEncoderBackWithoutLosingPackets) {
  auto worker = start();
  // 40 blocks outrun the channel's 32 places and the pipe's buffer: the
  // writer gets through only as the encoder gets rid of its packets.
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(write(pcm_block_bytes));
    pipe.write.close();
  });
  // All 40 packets arrive: a full channel makes the encoder wait rather than drop packets.
  EXPECT_EQ(drain(channel.second).size(), 40u);
  writer.join();
  worker.join();
}

TEST_F(OpusEncoderThread, TheStopFlagEndsItBeforeTheNextBlock) {
  // The flag is already set, so the encoder ends before reading any block.
  auto stop = std::make_shared<std::atomic<bool>>(true);
  auto worker = start(stop);
  // The writing end stays open: only the flag can end the thread.
  EXPECT_TRUE(drain(channel.second).empty());
  worker.join();
  const std::uint8_t byte = 0;
  // The thread closed its reading end as it ended, so a write now fails with broken_pipe.
  EXPECT_EQ(pipe.write.write_all({&byte, 1}).error(), std::errc::broken_pipe) << "the reading end is closed";
}

TEST_F(OpusEncoderThread, AGoneReceiverEndsItAndClosesThePipe) {
  auto worker = start();
  { auto gone = std::move(channel.second); }
  // The first packet finds nobody to take it; the thread ends and the
  // writer's next writes fail.
  std::expected<void, std::error_code> written;
  // Up to 100 blocks are written, stopping at the first failure; the pipe's buffer takes some
  // writes before the thread ends.
  for (int i = 0; i < 100 && written; ++i) written = pipe.write.write_all(std::vector<std::uint8_t>(pcm_block_bytes));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::errc::broken_pipe);
  worker.join();
}

TEST(LoopPipeline, PacketsOfTheInProcessCaptureReachTheEngine) {
  test::LogCapture log;
  test::FakeCapture fx;
  AudioSettings settings;  // VELTO_AUDIO not set: "loop"
  auto pipeline = start_audio_pipeline(false, settings, fx.services());
  ASSERT_TRUE(pipeline) << pipeline.error().message();
  EXPECT_EQ(pipeline->source(), "loop");
  auto packets = pipeline->take_packets();
  // A silent device: one zero block per virtual second, each one packet.
  OpusDecoder* decoder = opus_decoder_create(48000, 2, nullptr);
  // Three packets at one block per virtual second.
  for (int i = 0; i < 3; ++i) {
    auto packet = packets->recv_for(patience);
    ASSERT_TRUE(packet);
    const auto pcm = decode(decoder, *packet);
    EXPECT_TRUE(std::ranges::all_of(pcm, [](std::int16_t s) { return s == 0; }));
  }
  opus_decoder_destroy(decoder);
  // Stops, then drains the channel until it reports Closed.
  EXPECT_TRUE(pipeline->stop());
  drain(*packets);
  EXPECT_TRUE(log.contains("audio pipeline s16le=loop (in-process opus)"));
  // Even without Discord exclusion, the loop source excludes its own process.
  EXPECT_TRUE(log.contains("wasapi process-loopback exclude self (all outputs)"));
}

TEST(LoopPipeline, AnExceptionInTheCaptureEndsTheSoundWithALine) {
  // A Com whose co_initialize_ex throws, to make the capture thread fail at its start.
  struct ThrowingCom final : platform::Com {
    platform::HResult co_initialize_ex(std::uint32_t) override { throw std::runtime_error("apartment refused"); }
  };
  test::LogCapture log;
  test::FakeCapture fx;
  auto services = fx.services();
  // Only the COM service is replaced; the rest stay FakeCapture's.
  services.com = std::make_shared<ThrowingCom>();
  auto pipeline = start_audio_pipeline(false, AudioSettings{}, services);
  // Starting still succeeds, because the exception is raised on the capture thread, not in
  // start_audio_pipeline.
  ASSERT_TRUE(pipeline) << pipeline.error().message();
  auto packets = pipeline->take_packets();
  // The capture's end closes the pipe, which ends the encoder and its packets.
  auto packet = packets->recv_for(patience);
  ASSERT_FALSE(packet);
  EXPECT_EQ(packet.error(), base::RecvTimeoutError::Closed);
  // The thread's handler logs the thread name and the exception text.
  EXPECT_TRUE(log.wait_for("uncaught exception on thread velto-wasapi: apartment refused", patience));
}

}  // namespace
}  // namespace velto::media
