/*
 * Checks the preferences file, which holds five lines: resolution, fps, the bitrate level as a
 * label, encoder and the exclude flag as 0 or 1. write_preferences writes that file, and
 * read_preferences reads it back line by line. Reading starts from a defaults value and changes
 * only the fields whose lines are present and accepted. Each test writes real files in a temporary
 * directory and compares them with the expected bytes or with kDefaults, so any field left
 * unchanged shows up.
 */
#include "app/ui/prefs.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace velto::ui {
namespace {

namespace fs = std::filesystem;

// Every read starts from this value. A row that expects these numbers shows that the file's line
// for that field was missing or refused.
const Preferences kDefaults{
    .resolution = "1080p", .fps = "30", .bitrate_level = 1, .encoder = "GPU", .exclude_discord = true};

// Reads in binary so CRLF endings and raw bytes reach the comparison unchanged. A missing file
// yields an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes the bytes exactly as given, so the CRLF and invalid UTF-8 rows reach read_preferences as
// written.
void write(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

TEST(Preferences, WrittenFileReadsBackTheSame) {
  test::TempDir dir;
  // write_preferences has to create the missing parent folder, because the file is read back two
  // lines later.
  const fs::path path = dir / "Velto" / "prefs.txt";  // the folder does not exist yet
  const Preferences p{
      .resolution = "1440p", .fps = "120", .bitrate_level = 2, .encoder = "GPU+", .exclude_discord = false};
  write_preferences(path, p);
  // Level 2 is stored as its label "alto" rather than a number, and exclude_discord false is
  // stored as "0".
  EXPECT_EQ(read(path), "1440p\n120\nalto\nGPU+\n0\n");
  EXPECT_EQ(read_preferences(path, kDefaults), p);
  write_preferences(path, kDefaults);
  // Level 1 is stored as the label "médio", written in UTF-8, and the flag true is stored as "1".
  EXPECT_EQ(read(path), "1080p\n30\nmédio\nGPU\n1\n");
}

TEST(Preferences, NoPathNoFile) {
  // A nullopt path means there is no file to use. Writing does nothing and reading gives back the
  // defaults unchanged.
  write_preferences(std::nullopt, kDefaults);  // nothing to write to, nothing happens
  EXPECT_EQ(read_preferences(std::nullopt, kDefaults), kDefaults);
  test::TempDir dir;
  EXPECT_EQ(read_preferences(dir / "missing.txt", kDefaults), kDefaults);
}

TEST(Preferences, ReadingLineByLine) {
  struct Row {
    std::string_view name;
    std::string_view text;
    Preferences want;
  };
  // The rows show these rules. The first line is trimmed. A third line with a leading blank is not
  // accepted as a level. The fifth line changes the flag only when it is exactly 0 or 1. Empty
  // text lines become empty strings, but the level and flag keep their defaults. Missing lines
  // keep their defaults. A file that is not valid UTF-8 falls back wholly to kDefaults. Lines
  // after the fifth are ignored.
  const Row rows[] = {
      {"crlf",
       "480p\r\n60\r\nbaixo\r\nCPU\r\n0\r\n",
       {.resolution = "480p", .fps = "60", .bitrate_level = 0, .encoder = "CPU", .exclude_discord = false}},
      {"blanks around the first line",
       "  1440p  \n",
       {.resolution = "1440p", .fps = "30", .bitrate_level = 1, .encoder = "GPU", .exclude_discord = true}},
      {"a blank before alto",
       "1080p\n30\n alto\n",
       {.resolution = "1080p", .fps = "30", .bitrate_level = 1, .encoder = "GPU", .exclude_discord = true}},
      {"00 is not a flag",
       "1080p\n30\nalto\nGPU\n00\n",
       {.resolution = "1080p", .fps = "30", .bitrate_level = 2, .encoder = "GPU", .exclude_discord = true}},
      {"no is not a flag",
       "1080p\n30\nalto\nGPU\nno\n",
       {.resolution = "1080p", .fps = "30", .bitrate_level = 2, .encoder = "GPU", .exclude_discord = true}},
      {"empty fifth line",
       "1080p\n30\nalto\nGPU\n\n",
       {.resolution = "1080p", .fps = "30", .bitrate_level = 2, .encoder = "GPU", .exclude_discord = true}},
      {"one other character",
       "1080p\n30\nalto\nGPU\n x \n",
       {.resolution = "1080p", .fps = "30", .bitrate_level = 2, .encoder = "GPU", .exclude_discord = true}},
      {"empty lines stay empty",
       "\n\n\n\n",
       {.resolution = "", .fps = "", .bitrate_level = 1, .encoder = "", .exclude_discord = true}},
      {"two lines",
       "480p\n60",
       {.resolution = "480p", .fps = "60", .bitrate_level = 1, .encoder = "GPU", .exclude_discord = true}},
      {"empty file", "", kDefaults},
      {"not UTF-8", "480p\n\xff\n", kDefaults},
      {"further lines ignored",
       "480p\n60\nbaixo\nCPU\n0\nextra\n",
       {.resolution = "480p", .fps = "60", .bitrate_level = 0, .encoder = "CPU", .exclude_discord = false}},
  };
  test::TempDir dir;
  // The same file is overwritten for each row. The streamed name tells which row failed.
  for (const Row& r : rows) {
    write(dir / "prefs.txt", r.text);
    EXPECT_EQ(read_preferences(dir / "prefs.txt", kDefaults), r.want) << r.name;
  }
}

TEST(Preferences, AFolderInTheWayIsSilent) {
  test::TempDir dir;
  // A directory occupies the file's path. Writing must fail without throwing, and reading then
  // yields the defaults.
  fs::create_directories(dir / "prefs.txt");  // a folder where the file should be
  write_preferences(dir / "prefs.txt", kDefaults);
  EXPECT_EQ(read_preferences(dir / "prefs.txt", kDefaults), kDefaults);
}

}  // namespace
}  // namespace velto::ui
