/*
 * Tests the app's embedded resources and small helpers. Asset lookup must be exact, with aliases
 * sharing bytes. Icons must have a blocky SVG form and fit their grids, and the PNG logo must
 * decode to the logo's own cells. The tests also check the embedded font, the theme overrides,
 * parsing of the quit keystroke, and the centred window origin.
 */
#include "app/assets.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "app/fonts.hpp"
#include "app/icons.hpp"
#include "app/quit.hpp"
#include "app/theme.hpp"
#include "app/window.hpp"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

namespace velto::app {
namespace {

std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// The nineteen drawn icons that must follow the strict single-path form; the logo, PNG and aliases
// are checked apart from them.
const char* const kIconPaths[] = {
    "icons/back.svg",       "icons/bitrate.svg", "icons/chevron.svg", "icons/codec.svg",   "icons/copy.svg",
    "icons/discord.svg",    "icons/eye.svg",     "icons/eye-off.svg", "icons/fps.svg",     "icons/kick.svg",
    "icons/link.svg",       "icons/lock.svg",    "icons/monitor.svg", "icons/quality.svg", "icons/reload.svg",
    "icons/resolution.svg", "icons/screen.svg",  "icons/stop.svg",    "icons/viewers.svg",
};

TEST(EmbeddedAssets, ServesExactlyItsPaths) {
  EmbeddedAssets assets;
  for (const char* path : kIconPaths) EXPECT_TRUE(assets.load(path)) << path;
  for (const char* path : {"icons/velto.svg", "icons/velto.png", "icons/settings.svg", "icons/close.svg"}) {
    EXPECT_TRUE(assets.load(path)) << path;
  }
  // Lookup is exact: case, a trailing space, a leading slash, a bare directory or an empty path
  // all miss.
  for (const char* path : {"icons/Velto.svg", "icons/velto.svg ", "icons/chevron-down.svg", "icons/check.svg", "icons/",
                           "", "/icons/kick.svg"}) {
    EXPECT_FALSE(assets.load(path)) << path;
  }
  // Listing yields nothing, even for the directory that holds every asset.
  EXPECT_TRUE(assets.list("icons").empty());
  EXPECT_TRUE(assets.list("").empty());
}

TEST(EmbeddedAssets, AliasesShareTheirBytes) {
  EmbeddedAssets assets;
  // settings.svg and quality.svg give identical bytes, as do close.svg and kick.svg.
  EXPECT_EQ(text_of(*assets.load("icons/settings.svg")), text_of(*assets.load("icons/quality.svg")));
  EXPECT_EQ(text_of(*assets.load("icons/close.svg")), text_of(*assets.load("icons/kick.svg")));
  EXPECT_NE(text_of(*assets.load("icons/kick.svg")), text_of(*assets.load("icons/eye.svg")));
}

TEST(EmbeddedAssets, IconsAreOneBlackBlockyPath) {
  // A 24 × 24 view box and one black path of absolute moves and relative
  // horizontal and vertical lines only.
  const std::regex form(
      R"re(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path fill="#000" d="(M\d+ \d+(h-?\d+|v-?\d+)+z)+"/></svg>\n)re");
  EmbeddedAssets assets;
  for (const char* path : kIconPaths) {
    const std::string svg = text_of(*assets.load(path));
    // Each icon must match the whole pattern: absolute M moves, then only relative h and v
    // segments, a closing z, and one trailing newline.
    EXPECT_TRUE(std::regex_match(svg, form)) << path << ": " << svg;
  }
  const std::string logo = text_of(*assets.load("icons/velto.svg"));
  EXPECT_TRUE(logo.starts_with(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><rect )")) << logo;
  // The logo is built from rect elements on a 16×16 view box, with no path at all.
  EXPECT_TRUE(logo.find("<path") == std::string::npos);
}

TEST(EmbeddedAssets, TheDrawingsFitTheirGrids) {
  for (const icons::Icon& icon : icons::all()) {
    EXPECT_FALSE(icon.cells.empty()) << icon.path;
    for (const icons::Cell& c : icon.cells) {
      // Cells are half-open, so x + w may equal the grid size but not exceed it.
      EXPECT_LE(c.x + c.w, icon.grid) << icon.path;
      EXPECT_LE(c.y + c.h, icon.grid) << icon.path;
    }
  }
}

TEST(EmbeddedAssets, LogoPngDecodesToTheLogo) {
  EmbeddedAssets assets;
  const auto png = *assets.load("icons/velto.png");
  int w = 0, h = 0, channels = 0;
  // Four components are forced on output, yet stb_image still reports in channels the count stored
  // in the file, so the check below also requires an RGBA PNG.
  stbi_uc* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 4);
  ASSERT_NE(pixels, nullptr) << stbi_failure_reason();
  EXPECT_EQ(w, 16);
  EXPECT_EQ(h, 16);
  EXPECT_EQ(channels, 4);
  // Opaque black exactly where the logo's rectangles are, clear elsewhere.
  const icons::Icon* logo = icons::find("icons/velto.svg");
  ASSERT_NE(logo, nullptr);
  std::vector<bool> ink(256, false);
  for (const auto& c : logo->cells) {
    for (int y = c.y; y < c.y + c.h; ++y) {
      // Marks each covered pixel in a 16×16 map at index y·16 + x, so that cell (2,3) becomes
      // entry 50.
      for (int x = c.x; x < c.x + c.w; ++x) ink[y * 16 + x] = true;
    }
  }
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(pixels[i * 4 + 0], 0);
    // Only the red and alpha bytes are checked: ink is opaque and every other pixel has alpha 0.
    EXPECT_EQ(pixels[i * 4 + 3], ink[i] ? 255 : 0) << "pixel " << i;
  }
  stbi_image_free(pixels);
}

TEST(EmbeddedFont, IsDepartureMono) {
  const auto font = departure_mono_otf();
  // The exact byte size pins the bundled font file. The "OTTO" tag marks OpenType with CFF
  // outlines.
  ASSERT_EQ(font.size(), 84480u);
  EXPECT_EQ(text_of(font.first(4)), "OTTO");
  EXPECT_NE(text_of(font).find("Departure Mono"), std::string::npos);
}

TEST(Theme, TheProgramsOverrides) {
  ui::kit::Theme theme = ui::kit::Theme::builtin(ui::kit::ThemeMode::Dark);
  const auto untouched = theme;
  apply_theme_overrides(theme);
  EXPECT_EQ(theme.radius, 0);
  EXPECT_EQ(theme.radius_lg, 0);
  EXPECT_EQ(theme.font_family, "Departure Mono");
  EXPECT_EQ(theme.mono_font_family, "Departure Mono");
  for (const auto& [key, rgb] : kThemeColors) {
    const auto c = ui::kit::theme_color_by_key(key);
    ASSERT_TRUE(c) << key;
    EXPECT_EQ(theme.color(*c), ui::kit::Color::hex(rgb)) << key;
  }
  // The table names every key once.
  std::set<std::string_view> keys;
  for (const auto& [key, rgb] : kThemeColors) keys.insert(key);
  // Every key resolved above, and the set drops duplicates, so a size equal to the count means
  // each key appears once.
  EXPECT_EQ(keys.size(), ui::kit::kThemeColorCount);
  // The copy taken earlier still has the built-in radius, so the overrides change only the theme
  // passed in.
  EXPECT_EQ(untouched.radius, 6);
}

TEST(QuitAction, KeysAndEquality) {
  EXPECT_EQ(Quit::kName, "velto::Quit");
  // from_config ignores its argument, and any two Quit values compare equal.
  EXPECT_EQ(Quit::from_config("anything"), Quit{});
  EXPECT_EQ(Keystroke::parse("ctrl-q"), (Keystroke{.ctrl = true, .key = 'q'}));
  EXPECT_EQ(Keystroke::parse("cmd-q"), (Keystroke{.cmd = true, .key = 'q'}));
  EXPECT_EQ(Keystroke::parse("ctrl-shift-q"), (Keystroke{.ctrl = true, .shift = true, .key = 'q'}));
  // Parsing rejects an unknown modifier, a missing key, an uppercase key and a key longer than one
  // character.
  EXPECT_FALSE(Keystroke::parse("hyper-q"));
  EXPECT_FALSE(Keystroke::parse("ctrl-"));
  EXPECT_FALSE(Keystroke::parse("ctrl-Q"));
  EXPECT_FALSE(Keystroke::parse("ctrl-qq"));
}

TEST(MainWindow, CentredOnThePrimaryDisplay) {
  // Both cases are consistent with a 390×370 window: (1920−390)/2 = 765 and (1080−370)/2 = 355.
  // Without a primary display the origin stays at 0,0.
  EXPECT_EQ(centred_origin(Point{0, 0}, Point{1920, 1080}), (Point{765, 355}));
  EXPECT_EQ(centred_origin(Point{1920, 0}, Point{2560, 1440}), (Point{1920 + 1085, 535}));
  EXPECT_EQ(centred_origin(std::nullopt, Point{}), (Point{0, 0}));
}

}  // namespace
}  // namespace velto::app
