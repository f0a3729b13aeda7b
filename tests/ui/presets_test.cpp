/*
 * Tests the pure helpers that turn the display and the stored labels into capture settings. These
 * cover probing the current display mode, with refresh snapping and a fallback mode, and the
 * resolution and fps labels a display offers. They also cover validating stored choices against
 * that display, the bitrate formula, and mapping encoder, size, level and fps labels to values. A
 * fake display-settings object replaces the system query, can be scripted to fail, and records
 * each call it receives.
 */
#include "app/ui/presets.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_display_settings.hpp"

namespace velto::ui {
namespace {

using Labels = std::vector<std::string_view>;

// The refresh goes through snap_refresh, so 0 becomes 60. A size below 320 wide or below 240 tall
// discards the whole mode for 1920x1080 at 60. For example 320x239 falls back while 320x240 at 30
// is kept.
TEST(DisplayProbe, SnapsTheRefreshAndFallsBack) {
  struct Row {
    std::uint32_t w, h, f;
    DisplayMode want;
  };
  const Row rows[] = {
      {3840, 2160, 59, {3840, 2160, 60}},   {3840, 2160, 143, {3840, 2160, 144}}, {3840, 2160, 50, {3840, 2160, 50}},
      {3840, 2160, 0, {3840, 2160, 60}},    {1920, 1080, 1, {1920, 1080, 1}},     {2560, 1440, 165, {2560, 1440, 165}},
      {2560, 1440, 240, {2560, 1440, 240}}, {1920, 1080, 75, {1920, 1080, 75}},   {1920, 1080, 121, {1920, 1080, 120}},
      {300, 200, 144, {1920, 1080, 60}},    {320, 239, 60, {1920, 1080, 60}},     {320, 240, 30, {320, 240, 30}},
  };
  for (const Row& r : rows) {
    platform::fake::FakeDisplaySettings display(r.w, r.h, r.f);
    EXPECT_EQ(probe_display_mode(display), r.want) << r.w << "x" << r.h << "@" << r.f;
  }
  // When the query fails, the probe returns the fallback mode. The call log shows exactly one
  // query, for the current settings of the primary device, with no retry.
  platform::fake::FakeDisplaySettings failing(2560, 1440, 144);
  failing.script().fail("EnumDisplaySettingsW", platform::WinError(0, {}));
  EXPECT_EQ(probe_display_mode(failing), (DisplayMode{1920, 1080, 60}));
  EXPECT_EQ(failing.script().calls(),
            std::vector<std::string>{"EnumDisplaySettingsW(NULL, ENUM_CURRENT_SETTINGS, dmSize=220)"});
}

// Each common rate has its own catch window. 58 and 61 become 60 but 62 stays. 118 and 122 become
// 120 but 123 stays. 143 becomes 144 but 142 stays. 241 stays. 0 maps to 60, while 1 is kept.
TEST(DisplayProbe, SnapTable) {
  const std::pair<std::uint32_t, std::uint32_t> rows[] = {
      {58, 60},   {61, 60},   {62, 62},   {71, 72},   {73, 72},   {74, 75},   {76, 75},   {89, 90},
      {91, 90},   {98, 100},  {101, 100}, {118, 120}, {122, 120}, {123, 123}, {142, 142}, {143, 144},
      {144, 144}, {164, 165}, {166, 165}, {239, 240}, {240, 240}, {241, 241}, {0, 60},    {1, 1},
  };
  for (auto [in, out] : rows) EXPECT_EQ(snap_refresh(in), out) << in;
}

// A size label is offered when the display is at most 8 pixels short in each dimension. For
// example 1912x1072 still offers 1080p, but 1911 wide or 1071 tall does not. 480p and 30 fps are
// always offered. 60 needs a refresh of at least 60 and 120 needs at least 120.
TEST(QualityOptions, WhatADisplayOffers) {
  EXPECT_EQ(resolution_options(1920, 1080), (Labels{"480p", "1080p"}));
  EXPECT_EQ(resolution_options(1912, 1072), (Labels{"480p", "1080p"}));
  EXPECT_EQ(resolution_options(1911, 1080), (Labels{"480p"}));
  EXPECT_EQ(resolution_options(1920, 1071), (Labels{"480p"}));
  EXPECT_EQ(resolution_options(2560, 1440), (Labels{"480p", "1080p", "1440p"}));
  EXPECT_EQ(resolution_options(2552, 1432), (Labels{"480p", "1080p", "1440p"}));
  EXPECT_EQ(fps_options(60), (Labels{"30", "60"}));
  EXPECT_EQ(fps_options(24), (Labels{"30"}));
  EXPECT_EQ(fps_options(30), (Labels{"30"}));
  EXPECT_EQ(fps_options(144), (Labels{"30", "60", "120"}));
  EXPECT_EQ(fps_options(119), (Labels{"30", "60"}));
}

// A resolution the display cannot show drops to the largest offered label, and an unknown or empty
// label does the same. An fps that is listed but too high is clamped to the highest offered value.
// An unlisted value such as 45 or 10, unparsable or empty text, or an overflowing number becomes
// "30". A leading plus is accepted, and the label comes back without it.
TEST(QualityOptions, Validation) {
  EXPECT_EQ(validate_resolution("1440p", 1920, 1080), "1080p");
  EXPECT_EQ(validate_resolution("720p", 2560, 1440), "1440p");
  EXPECT_EQ(validate_resolution("", 1280, 720), "480p");
  EXPECT_EQ(validate_resolution("480p", 2560, 1440), "480p");
  EXPECT_EQ(validate_fps("120", 60), "60");
  EXPECT_EQ(validate_fps("45", 144), "30");
  EXPECT_EQ(validate_fps("abc", 144), "30");
  EXPECT_EQ(validate_fps("120", 165), "120");
  EXPECT_EQ(validate_fps("+60", 144), "60");
  EXPECT_EQ(validate_fps("", 144), "30");
  EXPECT_EQ(validate_fps("99999999999", 144), "30");  // overflow counts as 30
  EXPECT_EQ(validate_fps("10", 144), "30");
}

// The expected values are fixed per size, fps and level. For example 2560x1440 at 120 on level 2
// gives 50000, the upper bound checked below. 854x480 at 30 on level 0 gives 2500, the lower
// bound.
TEST(Bitrate, TheFormulaByTable) {
  struct Row {
    CaptureSize size;
    std::uint32_t fps;
    std::uint32_t baixo, medio, alto;
  };
  const Row rows[] = {
      {{1920, 1080}, 30, 4300, 7400, 13600},    {{854, 480}, 30, 2500, 4000, 6000},
      {{1920, 1080}, 60, 8700, 14900, 27300},   {{2560, 1440}, 60, 15400, 26500, 48600},
      {{2560, 1440}, 120, 30900, 48500, 50000},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(bitrate_kbps(r.size, r.fps, 0), r.baixo) << r.size.width << "@" << r.fps;
    EXPECT_EQ(bitrate_kbps(r.size, r.fps, 1), r.medio) << r.size.width << "@" << r.fps;
    EXPECT_EQ(bitrate_kbps(r.size, r.fps, 2), r.alto) << r.size.width << "@" << r.fps;
  }
  // Every selectable combination stays a multiple of 100 within the bounds.
  for (CaptureSize size : {CaptureSize{854, 480}, CaptureSize{1920, 1080}, CaptureSize{2560, 1440}}) {
    for (std::uint32_t fps : {30u, 60u, 120u}) {
      for (int level = 0; level < 3; ++level) {
        const auto v = bitrate_kbps(size, fps, level);
        EXPECT_EQ(v % 100, 0u);
        EXPECT_GE(v, 2500u);
        EXPECT_LE(v, 50000u);
      }
    }
  }
  // A frame rate of 0 counts as 1.
  EXPECT_EQ(bitrate_kbps({1920, 1080}, 0, 1), bitrate_kbps({1920, 1080}, 1, 1));
}

// Matching is case-sensitive. CPU means AV1 in software, GPU+ means AV1 on hardware, and GPU,
// "gpu" or a null label all mean H.264 on hardware. The GPU+ label is offered only when AV1 is
// available.
TEST(Encoders, LabelsAndDefaults) {
  const std::string cpu = "CPU", gpu = "GPU", plus = "GPU+", other = "gpu";
  EXPECT_EQ(encoder_codec(&cpu), (EncoderChoice{media::VideoCodec::Av1, true}));
  EXPECT_EQ(encoder_codec(&plus), (EncoderChoice{media::VideoCodec::Av1, false}));
  EXPECT_EQ(encoder_codec(&gpu), (EncoderChoice{media::VideoCodec::H264, false}));
  EXPECT_EQ(encoder_codec(&other), (EncoderChoice{media::VideoCodec::H264, false}));
  EXPECT_EQ(encoder_codec(nullptr), (EncoderChoice{media::VideoCodec::H264, false}));
  EXPECT_EQ(encoder_labels(false), (std::vector<std::string>{"CPU", "GPU"}));
  EXPECT_EQ(encoder_labels(true), (std::vector<std::string>{"CPU", "GPU", "GPU+"}));

  struct Row {
    std::optional<std::string_view> env;
    bool av1;
    std::string_view want;
  };
  // The environment value is trimmed, including the em space and the newline, and matched without
  // case. "AV1", "gpuplus" and "gpu+" give GPU+ only when AV1 is available, and GPU otherwise.
  // "cpu" and "X264" give CPU. Anything else, including unset or empty values, gives GPU.
  const Row rows[] = {
      {std::nullopt, true, "GPU"}, {" AV1 ", true, "GPU+"}, {" AV1 ", false, "GPU"}, {"hevc", true, "GPU"},
      {"cpu", false, "CPU"},       {"X264", false, "CPU"},  {"avc", true, "GPU"},    {"h264", true, "GPU"},
      {"gpuplus", true, "GPU+"},   {"gpu+", true, "GPU+"},  {"", true, "GPU"},       {"\u2003cpu\n", false, "CPU"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(default_encoder_label(r.av1, r.env), r.want) << r.env.value_or("(unset)");
  }
}

TEST(Labels, SizesLevelsAndFrameRates) {
  const std::string p480 = "480p", p1080 = "1080p", p1440 = "1440p", odd = "720p";
  // An unknown label or a null pointer falls back to 1920x1080.
  EXPECT_EQ(capture_size_of(&p480), (CaptureSize{854, 480}));
  EXPECT_EQ(capture_size_of(&p1080), (CaptureSize{1920, 1080}));
  EXPECT_EQ(capture_size_of(&p1440), (CaptureSize{2560, 1440}));
  EXPECT_EQ(capture_size_of(&odd), (CaptureSize{1920, 1080}));
  EXPECT_EQ(capture_size_of(nullptr), (CaptureSize{1920, 1080}));
  const std::string alto = "alto", baixo = "baixo", upper = "ALTO";
  // Only the exact lower-case labels map to 0 and 2. "ALTO" and null both give 1.
  EXPECT_EQ(bitrate_level(&alto), 2);
  EXPECT_EQ(bitrate_level(&baixo), 0);
  EXPECT_EQ(bitrate_level(&upper), 1);
  EXPECT_EQ(bitrate_level(nullptr), 1);
  // One leading plus is allowed. A second plus, trailing blanks or a minus sign give nullopt.
  EXPECT_EQ(parse_fps("60"), 60u);
  EXPECT_EQ(parse_fps("+60"), 60u);
  EXPECT_EQ(parse_fps("++60"), std::nullopt);
  EXPECT_EQ(parse_fps("60 "), std::nullopt);
  EXPECT_EQ(parse_fps("-1"), std::nullopt);
}

}  // namespace
}  // namespace velto::ui
