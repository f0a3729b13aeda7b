// The media probe: the vendor test, the choice of encoder backends with its
// notes, the transform query against scripted transforms, VELTO_CODEC, and
// the once-computed process-wide answer.

#include "media/media_probe.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/entry_exists.hpp"
#include "platform/fake/fake_encoder_transforms.hpp"
#include "platform/fake/fake_startup.hpp"
#include "platform/linux/encoder_transforms.hpp"
#include "platform/mf_types.hpp"
#include "tests/support/temp_dir.hpp"

namespace velto::media {
namespace {

using platform::MfGuid;

// A machine described by hand.
struct Machine {
  // Names of programs on the path and paths of files that exist on this hand-described machine.
  std::set<std::string> programs{};
  std::set<std::string> files{};
  bool h264_hardware = false;  // the hardware enumeration finds an H.264 encoder
  bool h264_software = false;
  bool av1_hardware = false;
  bool svtav1 = false;
  std::optional<std::string> codec_variable{};

  // The lambdas capture this, so the Machine must outlive the env, and later edits to its fields
  // change what the env answers.
  ProbeEnv env() const {
    ProbeEnv e;
    e.program_on_path = [this](std::string_view name) { return programs.contains(std::string(name)); };
    e.entry_exists = [this](std::string_view path) { return files.contains(std::string(path)); };
    // A software H.264 encoder is found by either query; a hardware one only by the hardware
    // query. AV1 is found only by the hardware query, and only when av1_hardware is set.
    e.find_encoder = [this](MfGuid subtype, bool hardware) {
      // The hardware form lists software encoders as well.
      if (subtype == MfGuid::VideoFormatH264) return h264_software || (hardware && h264_hardware);
      return subtype == MfGuid::VideoFormatAv1 && hardware && av1_hardware;
    };
    e.svtav1_available = [this] { return svtav1; };
    e.codec_variable = [this] { return codec_variable; };
    return e;
  }
};

// Driver files the vendor rules look for; each test case puts some of them in the machine's file
// set.
constexpr const char* nvapi = "C:\\Windows\\System32\\nvapi64.dll";
constexpr const char* amfrt = "C:\\Windows\\System32\\amfrt64.dll";
constexpr const char* amdxc = "C:\\Windows\\System32\\amdxc64.dll";
constexpr const char* igdrcl = "C:\\Windows\\System32\\igdrclneo64.dll";
constexpr const char* mfxplugin = "C:\\Windows\\System32\\mfxplugin64_hw.dll";

struct VendorCase {
  const char* name;
  std::set<std::string> programs;
  std::set<std::string> files;
  GpuVendor vendor;
};
void PrintTo(const VendorCase& c, std::ostream* os) { *os << c.name; }

class GpuVendorTest : public ::testing::TestWithParam<VendorCase> {};

// Rule order decides, not set order: with both the AMD and NVIDIA files present the result is
// NVIDIA, and a vendor program other than nvidia-smi matches no rule.
TEST_P(GpuVendorTest, FirstMatchingRuleDecides) {
  const auto& c = GetParam();
  Machine m{.programs = c.programs, .files = c.files};
  EXPECT_EQ(detect_gpu_vendor(m.env()), c.vendor);
}

INSTANTIATE_TEST_SUITE_P(Rules, GpuVendorTest,
                         ::testing::Values(VendorCase{"smi_without_files", {"nvidia-smi"}, {}, GpuVendor::Nvidia},
                                           VendorCase{"smi_beats_amd_file", {"nvidia-smi"}, {amfrt}, GpuVendor::Nvidia},
                                           VendorCase{"nvidia_before_amd", {}, {amfrt, nvapi}, GpuVendor::Nvidia},
                                           VendorCase{"amd_before_intel", {}, {igdrcl, amdxc}, GpuVendor::Amd},
                                           VendorCase{"last_intel_file", {}, {mfxplugin}, GpuVendor::Intel},
                                           VendorCase{"other_program", {"rocm-smi"}, {}, GpuVendor::Unknown},
                                           VendorCase{"nothing", {}, {}, GpuVendor::Unknown}),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks the display names of all five vendors in the enum's value order.
TEST(GpuVendor, NamesInValueOrder) {
  const std::vector<std::string_view> names = {name(GpuVendor::Nvidia), name(GpuVendor::Amd), name(GpuVendor::Intel),
                                               name(GpuVendor::Apple), name(GpuVendor::Unknown)};
  EXPECT_EQ(names, (std::vector<std::string_view>{"NVIDIA", "AMD", "Intel", "Apple", "unknown"}));
}

struct ChoiceCase {
  const char* name;
  GpuVendor vendor;
  Machine machine;
  EncoderBackend h264;
  std::optional<EncoderBackend> av1;
  std::vector<std::string> notes;
};
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class ChooseBackendsTest : public ::testing::TestWithParam<ChoiceCase> {};

// Every case here expects the capture backend to be Dda, whatever the vendor or encoders.
TEST_P(ChooseBackendsTest, BackendsAndNotes) {
  const auto& c = GetParam();
  const BackendChoice choice = choose_backends(c.vendor, c.machine.env());
  EXPECT_EQ(choice.h264, c.h264);
  EXPECT_EQ(choice.av1, c.av1);
  EXPECT_EQ(choice.notes, c.notes);
  EXPECT_EQ(choice.capture, CaptureBackend::Dda);
}

// Notes run in a fixed order: the gpu note, an optional floor note, the h264 note, then an av1
// note when AV1 got a backend.
INSTANTIATE_TEST_SUITE_P(
    Machines, ChooseBackendsTest,
    ::testing::Values(ChoiceCase{"nvidia_hardware",
                                 GpuVendor::Nvidia,
                                 {.h264_hardware = true},
                                 EncoderBackend::Nvenc,
                                 std::nullopt,
                                 {"gpu=NVIDIA (native dxgi+mft probe)", "h264 via NVENC"}},
                      ChoiceCase{"amd_hardware",
                                 GpuVendor::Amd,
                                 {.h264_hardware = true},
                                 EncoderBackend::Amf,
                                 std::nullopt,
                                 {"gpu=AMD (native dxgi+mft probe)", "h264 via AMF"}},
                      // The software encoder passes the hardware query: the vendor's
                      // backend and no floor note.
                      ChoiceCase{"nvidia_software_only",
                                 GpuVendor::Nvidia,
                                 {.h264_software = true, .svtav1 = true},
                                 EncoderBackend::Nvenc,
                                 std::nullopt,
                                 {"gpu=NVIDIA (native dxgi+mft probe)", "h264 via NVENC"}},
                      ChoiceCase{"unknown_with_encoder",
                                 GpuVendor::Unknown,
                                 {.h264_software = true},
                                 EncoderBackend::MediaFoundation,
                                 std::nullopt,
                                 {"gpu=unknown (native dxgi+mft probe)", "h264 via MediaFoundation"}},
                      ChoiceCase{
                          "svtav1_floor",
                          GpuVendor::Unknown,
                          {.svtav1 = true},
                          EncoderBackend::SvtAv1,
                          std::nullopt,
                          {"gpu=unknown (native dxgi+mft probe)", "no h264 MFT; SVT-AV1 floor", "h264 via SVT-AV1"}},
                      ChoiceCase{"nothing_at_all",
                                 GpuVendor::Amd,
                                 {},
                                 EncoderBackend::MediaFoundation,
                                 std::nullopt,
                                 {"gpu=AMD (native dxgi+mft probe)", "h264 via MediaFoundation"}},
                      ChoiceCase{"intel_av1",
                                 GpuVendor::Intel,
                                 {.h264_hardware = true, .av1_hardware = true},
                                 EncoderBackend::Qsv,
                                 EncoderBackend::Qsv,
                                 {"gpu=Intel (native dxgi+mft probe)", "h264 via QSV", "av1 via QSV hardware MFT"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The floor note of a machine whose transform query cannot tell hardware:
// a hardware enumeration that finds nothing while the plain one finds a
// software encoder.
TEST(ChooseBackends, MediaFoundationFloorWhenOnlyThePlainQueryFinds) {
  // Starts from an empty machine and swaps in a query that only the plain form answers, so only
  // the MediaFoundation floor note can come from this setup.
  ProbeEnv env = Machine{}.env();
  env.find_encoder = [](MfGuid subtype, bool hardware) { return subtype == MfGuid::VideoFormatH264 && !hardware; };
  // Unlike the nothing_at_all case, where no query finds H.264 and no floor note appears, the
  // plain query finds one here, which brings the floor note.
  const auto choice = choose_backends(GpuVendor::Intel, env);
  EXPECT_EQ(choice.h264, EncoderBackend::MediaFoundation);
  EXPECT_EQ(choice.notes, (std::vector<std::string>{"gpu=Intel (native dxgi+mft probe)",
                                                    "no vendor hardware h264 MFT; MediaFoundation floor",
                                                    "h264 via MediaFoundation"}));
}

TEST(ChooseBackends, TheLibraryIsAskedForOnlyWithoutAnyH264Transform) {
  int asked = 0;
  Machine m{.h264_software = true};
  ProbeEnv env = m.env();
  // Counts calls, so the test can tell whether choose_backends consulted the library at all.
  env.svtav1_available = [&] {
    ++asked;
    return true;
  };
  choose_backends(GpuVendor::Unknown, env);
  EXPECT_EQ(asked, 0);
  // env captured m by pointer, so this edit makes both H.264 queries come back empty for the
  // second call.
  m.h264_software = false;
  choose_backends(GpuVendor::Unknown, env);
  EXPECT_EQ(asked, 1);
}

struct CodecCase {
  const char* name;
  std::optional<std::string> value;
  bool av1_available;
  VideoCodec codec;
};
void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

class DefaultCodecTest : public ::testing::TestWithParam<CodecCase> {};

// The igdrcl file makes the vendor Intel, and H.264 hardware is always present. An AV1 backend
// adds the third note, which is why the count is 3 or 2.
TEST_P(DefaultCodecTest, FromTheVariable) {
  const auto& c = GetParam();
  Machine m{.h264_hardware = true, .av1_hardware = c.av1_available, .codec_variable = c.value};
  m.files = {igdrcl};
  const MediaProbe probe = probe_media(m.env());
  EXPECT_EQ(probe.codec, c.codec);
  // The variable never adds a note, and HEVC never gets a backend.
  EXPECT_EQ(probe.notes.size(), c.av1_available ? 3u : 2u);
  EXPECT_FALSE(probe.encoder(VideoCodec::Hevc));
}

// Parsing trims whitespace and ignores case. AV1 is taken only when an AV1 backend exists; HEVC or
// H265 parse but have no backend, and everything else falls back to H.264.
INSTANTIATE_TEST_SUITE_P(Values, DefaultCodecTest,
                         ::testing::Values(CodecCase{"unset", std::nullopt, true, VideoCodec::H264},
                                           CodecCase{"av1_upper_spaced", " \tAV1 \n", true, VideoCodec::Av1},
                                           CodecCase{"av1_without_backend", "av1", false, VideoCodec::H264},
                                           CodecCase{"hevc", "hevc", true, VideoCodec::H264},
                                           CodecCase{"h265", "H265", true, VideoCodec::H264},
                                           CodecCase{"x264", "x264", true, VideoCodec::H264},
                                           CodecCase{"empty", "", true, VideoCodec::H264},
                                           CodecCase{"spaces_only", "   ", true, VideoCodec::H264},
                                           CodecCase{"unknown_name", "vp9", true, VideoCodec::H264},
                                           CodecCase{"not_unicode", "av1\xff", true, VideoCodec::H264}),
                         [](const auto& info) { return std::string(info.param.name); });

// avc, h264 and x264 all name H.264, and h265 is taken as HEVC. A space or dot inside the name, or
// an empty string, gives no codec.
TEST(ParseCodecName, Names) {
  EXPECT_EQ(parse_codec_name("avc"), VideoCodec::H264);
  EXPECT_EQ(parse_codec_name(" H264 "), VideoCodec::H264);
  EXPECT_EQ(parse_codec_name("X264"), VideoCodec::H264);
  EXPECT_EQ(parse_codec_name("HEVC"), VideoCodec::Hevc);
  EXPECT_EQ(parse_codec_name("h265"), VideoCodec::Hevc);
  EXPECT_EQ(parse_codec_name("Av1"), VideoCodec::Av1);
  EXPECT_EQ(parse_codec_name("av 1"), std::nullopt);
  EXPECT_EQ(parse_codec_name("h.264"), std::nullopt);
  EXPECT_EQ(parse_codec_name(""), std::nullopt);
}

// The encoders array has one slot per codec, and HEVC's slot stays empty; available lists, in
// order, only the codecs that got a backend.
TEST(ProbeMedia, AnIntelMachineWithHardwareAv1) {
  Machine m{.files = {mfxplugin}, .h264_hardware = true, .av1_hardware = true};
  const MediaProbe probe = probe_media(m.env());
  EXPECT_EQ(probe.gpu, GpuVendor::Intel);
  EXPECT_EQ(probe.available, (std::vector<VideoCodec>{VideoCodec::H264, VideoCodec::Av1}));
  EXPECT_EQ(probe.encoders,
            (std::array<std::optional<EncoderBackend>, 3>{EncoderBackend::Qsv, std::nullopt, EncoderBackend::Qsv}));
  EXPECT_EQ(probe.notes.back(), "av1 via QSV hardware MFT");
  EXPECT_EQ(probe.capture, CaptureBackend::Dda);
}

// SVT-AV1 serves as the H.264 backend here, yet AV1 is not offered, so asking for av1 still yields
// H.264.
TEST(ProbeMedia, TheSoftwareFloorStillOffersH264Only) {
  Machine m{.svtav1 = true, .codec_variable = "av1"};
  const MediaProbe probe = probe_media(m.env());
  EXPECT_EQ(probe.available, (std::vector<VideoCodec>{VideoCodec::H264}));
  EXPECT_EQ(probe.encoder(VideoCodec::H264), EncoderBackend::SvtAv1);
  EXPECT_FALSE(probe.encoder(VideoCodec::Av1));
  EXPECT_EQ(probe.codec, VideoCodec::H264);
}

// The query against scripted transforms: the flags, the subtype, and the
// failures that count as none.
class FindEncoderMft : public ::testing::Test {
 protected:
  // Each call builds new services around the same transforms and runtime, so scripted failures and
  // the call log carry across calls.
  MftQueryServices services() {
    return MftQueryServices{transforms, std::make_shared<platform::fake::FakeTimers>(),
                            std::make_shared<platform::fake::FakeCom>(), runtime};
  }
  std::shared_ptr<platform::fake::FakeEncoderTransforms> transforms =
      std::make_shared<platform::fake::FakeEncoderTransforms>();
  std::shared_ptr<platform::fake::FakeMfRuntime> runtime = std::make_shared<platform::fake::FakeMfRuntime>();
};

// The hardware query is the one recorded with 0x47, the plain one with 0x43. A software AV1
// transform is found by both forms, but a hardware H.264 one only by the hardware form.
TEST_F(FindEncoderMft, OnlyTheHardwareFormListsHardwareEncoders) {
  transforms->add_transform({.name = "hw h264", .hardware = true});
  transforms->add_transform({.name = "sw av1", .output_subtype = MfGuid::VideoFormatAv1, .profiles = {}});
  EXPECT_TRUE(find_encoder_mft(services(), MfGuid::VideoFormatH264, true));
  EXPECT_FALSE(find_encoder_mft(services(), MfGuid::VideoFormatH264, false));
  EXPECT_TRUE(find_encoder_mft(services(), MfGuid::VideoFormatAv1, false));
  EXPECT_TRUE(find_encoder_mft(services(), MfGuid::VideoFormatAv1, true));
  EXPECT_EQ(transforms->script().calls_named("MFTEnumEx"),
            (std::vector<std::string>{
                "MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, 0x47, NULL, MFMediaType_Video/MFVideoFormat_H264)",
                "MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, 0x43, NULL, MFMediaType_Video/MFVideoFormat_H264)",
                "MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, 0x43, NULL, MFMediaType_Video/MFVideoFormat_AV1)",
                "MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, 0x47, NULL, MFMediaType_Video/MFVideoFormat_AV1)"}));
}

// A failed enumeration and a failed runtime start-up both read as no encoder. Each scripted
// failure hits one call, so the third query finds the transform.
TEST_F(FindEncoderMft, FailuresCountAsNone) {
  transforms->add_transform({.name = "sw h264"});
  const platform::WinError denied{0x80070005, "Access is denied."};
  transforms->script().fail("MFTEnumEx", denied);
  EXPECT_FALSE(find_encoder_mft(services(), MfGuid::VideoFormatH264, true));
  runtime->script().fail("MFStartup", denied);
  EXPECT_FALSE(find_encoder_mft(services(), MfGuid::VideoFormatH264, true));
  EXPECT_TRUE(find_encoder_mft(services(), MfGuid::VideoFormatH264, true));
}

// On this system: the linux registry's software H.264 transforms pass the
// hardware query, and the test switch empties the registry.
TEST(FindEncoderMftLinux, TheRegistryAndItsTestSwitch) {
  // Builds the query on the linux transform registry with fake timers, COM and runtime.
  auto query = [](std::vector<platform::linux_backend::SoftwareH264> registry) {
    return MftQueryServices{platform::linux_backend::make_encoder_transforms(std::move(registry)),
                            std::make_shared<platform::fake::FakeTimers>(), std::make_shared<platform::fake::FakeCom>(),
                            std::make_shared<platform::fake::FakeMfRuntime>()};
  };
  // The registry's software H.264 entries pass even the hardware query, but nothing there encodes
  // AV1.
  EXPECT_TRUE(
      find_encoder_mft(query(platform::linux_backend::system_registry(nullptr)), MfGuid::VideoFormatH264, true));
  EXPECT_FALSE(
      find_encoder_mft(query(platform::linux_backend::system_registry(nullptr)), MfGuid::VideoFormatAv1, true));
  // A null, empty or "0" switch keeps the two entries; "1" or "yes" empties the registry.
  for (const char* off : {"", "0"}) EXPECT_EQ(platform::linux_backend::system_registry(off).size(), 2u) << off;
  for (const char* on : {"1", "yes"}) EXPECT_TRUE(platform::linux_backend::system_registry(on).empty()) << on;
}

// Read as a local path a driver path would name a file of the current
// folder; here it names nothing.
TEST(EntryExists, DrivePathsNameNothingHere) {
  // A folder named with the drive path's characters exists only inside the temp folder, so the
  // bare drive path, taken as relative, names nothing in the current folder.
  test::TempDir dir;
  const auto odd_name = dir / "C:\\Windows\\System32";
  std::filesystem::create_directories(odd_name);
  EXPECT_TRUE(platform::entry_exists(odd_name.string()));  // a folder counts
  EXPECT_FALSE(platform::entry_exists((dir / "missing").string()));
  EXPECT_FALSE(platform::entry_exists("C:\\Windows\\System32"));
  EXPECT_FALSE(platform::entry_exists("c:/Windows"));
  // An empty path names nothing.
  EXPECT_FALSE(platform::entry_exists(""));
}

TEST(MediaProbeCell, ConcurrentFirstCallersSeeOneAnswer) {
  MediaProbe seen[4];
  std::vector<std::thread> threads;
  // Four threads make the first call at once; each stores its answer in its own slot.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = media_probe(); });
  for (auto& t : threads) t.join();
  // Every thread, and a later call, must see an answer equal to the first.
  for (const auto& probe : seen) EXPECT_EQ(probe, seen[0]);
  EXPECT_EQ(media_probe(), seen[0]);
  // Whatever the machine, the invariants hold.
  EXPECT_EQ(seen[0].available.front(), VideoCodec::H264);
  EXPECT_TRUE(seen[0].encoder(VideoCodec::H264));
  EXPECT_FALSE(seen[0].encoder(VideoCodec::Hevc));
  // The gpu and h264 notes are always present; a floor note and an av1 note may add up to two
  // more.
  EXPECT_GE(seen[0].notes.size(), 2u);
  EXPECT_LE(seen[0].notes.size(), 4u);
}

}  // namespace
}  // namespace velto::media
