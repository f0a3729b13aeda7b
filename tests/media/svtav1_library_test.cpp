// Finding and loading the SVT-AV1 library: the places searched, in order,
// what is skipped, and why a library that loads is still refused. On the
// fake loader, with the fake library's exports.

#include "media/svtav1_library.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fake/fake_libraries.hpp"
#include "platform/fake/fake_svtav1.hpp"
#include "tests/support/log_capture.hpp"

namespace velto::media {
namespace {

using platform::FileKind;
using platform::fake::FakeLibraries;
using platform::fake::FakeSvtAv1;

// The soname is the fake loader's only library file name until a test sets others, and the last
// candidate is this bare name, which is left to the system loader's own search.
constexpr const char* so = "libSvtAv1Enc.so.1";

class SvtAv1LibraryTest : public ::testing::Test {
 protected:
  // The program folder /opt/velto, derived from this path, is the first place searched; its
  // ancestors /opt and the filesystem root are then searched for the runtime subfolder.
  SvtAv1LibraryTest() { libraries.set_executable_path("/opt/velto/velto"); }

  // Keeps only the LoadLibraryW calls the fake recorded, in call order, each as
  // "LoadLibraryW(path)", so tests can tell a candidate that was loaded from one that was only
  // looked at.
  std::vector<std::string> loads() const {
    std::vector<std::string> out;
    for (const auto& call : libraries_script().calls_named("LoadLibraryW")) out.push_back(call);
    return out;
  }
  // The accessor casts away const to reach script() on the fake; the calls are only read.
  const platform::fake::CallScript& libraries_script() const { return const_cast<FakeLibraries&>(libraries).script(); }

  FakeSvtAv1 svt;
  FakeLibraries libraries;
  // Captures the svtav1 target from debug level up, so both the loaded line and the warnings
  // checked below are kept.
  test::LogCapture logs{"velto_media::svtav1=debug"};
};

// This relative runtime folder is tried under the program folder and under each of its ancestors.
constexpr const char* runtime = "vendor/gstreamer-win/windows-x64-msvc/msvc_x86_64/bin";

// Joins folder, runtime and soname with slashes. An empty folder gives a path starting with
// "/vendor", which is the runtime at the filesystem root.
std::string under(std::string_view folder) { return fmt::format("{}/{}/{}", folder, runtime, so); }

// For /opt/velto/velto and root /srv/gst, the order is the program folder, the runtime under
// /opt/velto, /opt and the root, then /srv/gst/bin, /srv/gst, and last the bare soname.
TEST_F(SvtAv1LibraryTest, CandidatesAreTheProgramFolderTheRuntimeAboveItTheRootAndTheSystemPath) {
  EXPECT_EQ(svtav1_candidates(libraries, "/srv/gst"),
            (std::vector<std::string>{"/opt/velto/libSvtAv1Enc.so.1", under("/opt/velto"), under("/opt"), under(""),
                                      "/srv/gst/bin/libSvtAv1Enc.so.1", "/srv/gst/libSvtAv1Enc.so.1", so}));
  // Several names of one version: each place tries them all, R/bin before R for each.
  libraries.set_executable_path("/v/velto");
  // With two file names, each place tries both names before the next place is tried. For the root,
  // each name is tried in R/bin and then in R before the next name.
  libraries.set_library_file_names({"SvtAv1Enc.dll", "libSvtAv1Enc.dll"});
  // sub begins with a slash, so sub followed by a name on its own is the runtime at the filesystem
  // root, the only ancestor of /v.
  const std::string sub = fmt::format("/{}/", runtime);
  EXPECT_EQ(svtav1_candidates(libraries, "/r"),
            (std::vector<std::string>{"/v/SvtAv1Enc.dll", "/v/libSvtAv1Enc.dll", "/v" + sub + "SvtAv1Enc.dll",
                                      "/v" + sub + "libSvtAv1Enc.dll", sub + "SvtAv1Enc.dll", sub + "libSvtAv1Enc.dll",
                                      "/r/bin/SvtAv1Enc.dll", "/r/SvtAv1Enc.dll", "/r/bin/libSvtAv1Enc.dll",
                                      "/r/libSvtAv1Enc.dll", "SvtAv1Enc.dll", "libSvtAv1Enc.dll"}));
}

struct PlaceCase {
  const char* name;
  // Without a program path, no program-folder or ancestor candidates exist. In
  // unknown_program_path, a library at under("/opt/velto") is present but never reached, so the
  // bare soname wins.
  std::optional<std::filesystem::path> exe;
  // A root of nullopt or an empty string adds no root candidates. In empty_root_is_unset,
  // "bin/libSvtAv1Enc.so.1" is present yet nothing loads.
  std::optional<std::string> root;
  std::vector<std::string> present;  // libraries that would load
  // An empty string also means no LoadLibraryW entry is checked.
  std::string loaded;                // the one that does; empty for none
};

class SvtAv1PlaceTest : public SvtAv1LibraryTest, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(SvtAv1PlaceTest, TheFirstPlaceThatHoldsTheLibraryWins) {
  const auto& c = GetParam();
  libraries.set_executable_path(c.exe);
  for (const auto& file : c.present) libraries.add_library(file, svt.exports());
  const auto api = load_svtav1(libraries, c.root);
  // A library is returned exactly when one is expected to load.
  EXPECT_EQ(api.has_value(), !c.loaded.empty());
  const auto tried = loads();
  if (!c.loaded.empty()) {
    // Paths are looked at before they are loaded, so the one load is the winner.
    EXPECT_EQ(tried.back(), fmt::format("LoadLibraryW({})", c.loaded));
    EXPECT_TRUE(logs.contains(fmt::format("svtav1: loaded {}", c.loaded)));
  }
}

// The case name becomes the test name, so it must hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Places, SvtAv1PlaceTest,
    ::testing::Values(
        PlaceCase{"runtime_beside_program",
                  "/opt/velto/velto",
                  "/srv/gst",
                  {under("/opt/velto"), "/srv/gst/libSvtAv1Enc.so.1", so},
                  under("/opt/velto")},
        PlaceCase{"runtime_in_an_ancestor",
                  "/home/u/src/build/app/velto",
                  "/srv/gst",
                  {under("/home/u/src"), under("/home"), "/srv/gst/libSvtAv1Enc.so.1"},
                  under("/home/u/src")},
        PlaceCase{"runtime_at_the_root", "/opt/velto/velto", std::nullopt, {under(""), so}, under("")},
        PlaceCase{"nearer_runtime_first", "/a/b/velto", std::nullopt, {under("/a"), under("/a/b")}, under("/a/b")},
        PlaceCase{"root_before_system",
                  "/opt/velto/velto",
                  "/srv/gst",
                  {"/srv/gst/bin/libSvtAv1Enc.so.1", so},
                  "/srv/gst/bin/libSvtAv1Enc.so.1"},
        PlaceCase{"relative_root",
                  "/opt/velto/velto",
                  "third/gst",
                  {"third/gst/libSvtAv1Enc.so.1", so},
                  "third/gst/libSvtAv1Enc.so.1"},
        PlaceCase{
            "relative_root_bin", std::nullopt, "./gst", {"./gst/bin/libSvtAv1Enc.so.1"}, "./gst/bin/libSvtAv1Enc.so.1"},
        PlaceCase{"unknown_program_path", std::nullopt, std::nullopt, {under("/opt/velto"), so}, so},
        PlaceCase{"empty_root_is_unset", std::nullopt, "", {"bin/libSvtAv1Enc.so.1"}, ""},
        PlaceCase{"nowhere", "/opt/velto/velto", "gst", {}, ""}),
    [](const auto& info) { return info.param.name; });

// Every copy is complete, and the program folder is the first candidate, so exactly one load
// happens.
TEST_F(SvtAv1LibraryTest, TheCopyBesideTheProgramWins) {
  libraries.add_library("/opt/velto/libSvtAv1Enc.so.1", svt.exports());
  libraries.add_library("/srv/gst/libSvtAv1Enc.so.1", svt.exports());
  libraries.add_library(so, svt.exports());
  const auto api = load_svtav1(libraries, "/srv/gst");
  ASSERT_TRUE(api);
  EXPECT_EQ(loads(), std::vector<std::string>{"LoadLibraryW(/opt/velto/libSvtAv1Enc.so.1)"});
  EXPECT_TRUE(logs.contains("svtav1: loaded /opt/velto/libSvtAv1Enc.so.1"));
  // These values come from the fake's default exports.
  EXPECT_EQ(api->version_major, 1u);
  EXPECT_FALSE(api->api_v4);
  EXPECT_NE(api->get_version, nullptr);
  EXPECT_NE(api->deinit_handle, nullptr);
}

// A directory at a candidate path and an absent /srv/gst/bin are both passed over without a
// LoadLibraryW call.
TEST_F(SvtAv1LibraryTest, MissingFilesAndFoldersAreSkippedWithoutALoad) {
  // R/bin has none; a folder of the library's name beside the program is no library.
  libraries.add_file("/opt/velto/libSvtAv1Enc.so.1", FileKind::Directory);
  libraries.add_library("/srv/gst/libSvtAv1Enc.so.1", svt.exports());
  ASSERT_TRUE(load_svtav1(libraries, "/srv/gst"));
  EXPECT_EQ(loads(), std::vector<std::string>{"LoadLibraryW(/srv/gst/libSvtAv1Enc.so.1)"});
}

// A plain file is loaded and fails, and the search goes on. Unlike a missing file, this failure
// costs a load call.
TEST_F(SvtAv1LibraryTest, AFileThatFailsToLoadLeadsToTheNextCandidate) {
  libraries.add_file("/opt/velto/libSvtAv1Enc.so.1");  // exists, but is no loadable library
  libraries.add_library(so, svt.exports());
  ASSERT_TRUE(load_svtav1(libraries, std::nullopt));
  EXPECT_EQ(loads(), (std::vector<std::string>{"LoadLibraryW(/opt/velto/libSvtAv1Enc.so.1)",
                                               "LoadLibraryW(libSvtAv1Enc.so.1)"}));
}

// With no library added anywhere, every candidate is skipped and a single warning is logged.
TEST_F(SvtAv1LibraryTest, NothingFoundIsLoggedAndUnavailable) {
  EXPECT_FALSE(load_svtav1(libraries, "/srv/gst"));
  EXPECT_EQ(logs.messages(base::log::Level::Warn, "velto_media::svtav1"),
            std::vector<std::string>{"svtav1: SvtAv1Enc.dll not found"});
}

// A library that loads but lacks a required export is refused. The search stops there rather than
// moving on, so there is only one load call.
TEST_F(SvtAv1LibraryTest, AMissingRequiredSymbolEndsTheSearch) {
  auto broken = svt.exports();
  broken.erase("svt_av1_enc_deinit");
  libraries.add_library("/opt/velto/libSvtAv1Enc.so.1", broken);
  libraries.add_library(so, svt.exports());  // complete, but never reached
  EXPECT_FALSE(load_svtav1(libraries, std::nullopt));
  EXPECT_TRUE(logs.contains("svtav1: missing symbol svt_av1_enc_deinit"));
  EXPECT_EQ(loads().size(), 1u);
}

// version is what the fake library reports, with nullopt meaning it reports none. warning is a
// substring expected in the log, or null when nothing is checked.
struct VersionCase {
  const char* name;
  std::optional<std::string> version;
  bool accepted;
  const char* warning;
};

class SvtAv1VersionTest : public SvtAv1LibraryTest, public ::testing::WithParamInterface<VersionCase> {};

// Only the major version this program's header describes is used; one that
// cannot be told is refused too, rather than guessed from the file name.
TEST_P(SvtAv1VersionTest, OnlyTheVersionBuiltForIsUsed) {
  const auto& c = GetParam();
  // Only the reported version changes; the exports are otherwise complete.
  svt.set_version(c.version);
  libraries.add_library(so, svt.exports());
  const auto api = load_svtav1(libraries, std::nullopt);
  EXPECT_EQ(api.has_value(), c.accepted);
  // For "vv1", which is accepted, leading v characters are skipped and the major version read is
  // 1.
  if (c.warning != nullptr) {
    EXPECT_TRUE(logs.contains(c.warning)) << ::testing::PrintToString(logs.lines());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Versions, SvtAv1VersionTest,
    ::testing::Values(VersionCase{"v141", "v1.4.1", true, nullptr}, VersionCase{"bare", "1.0.0", true, nullptr},
                      VersionCase{"many_v", "vv1", true, nullptr},
                      VersionCase{"two", "v2.3.0", false,
                                  "svtav1: libSvtAv1Enc.so.1 is version v2.3.0; this program is built for version 1.x"},
                      VersionCase{"four", "4.0.1", false, "is version 4.0.1"},
                      VersionCase{"letters", "git-abc", false,
                                  "svtav1: libSvtAv1Enc.so.1 does not tell its version; this program is built for "
                                  "version 1.x"},
                      VersionCase{"empty", "", false, "does not tell its version"},
                      VersionCase{"null", std::nullopt, false, "does not tell its version"}),
    [](const auto& info) { return info.param.name; });

// Leading v or plus characters are skipped, then digits are read up to the first dot or the end.
// "+7" gives 7. "12-rc1.0" is refused because a non-digit comes before the dot, and ".1" and
// "-1.0" have no digits to read.
TEST(SvtAv1Major, ReadsTheNumberBeforeTheFirstDot) {
  EXPECT_EQ(parse_svtav1_major("v2.3.0"), 2u);
  EXPECT_EQ(parse_svtav1_major("vv4.0.1"), 4u);
  EXPECT_EQ(parse_svtav1_major("+7"), 7u);
  EXPECT_EQ(parse_svtav1_major("12-rc1.0"), std::nullopt);
  EXPECT_EQ(parse_svtav1_major("99999999999.1"), std::nullopt);  // beyond 32 bits
  EXPECT_EQ(parse_svtav1_major(".1"), std::nullopt);
  EXPECT_EQ(parse_svtav1_major("-1.0"), std::nullopt);
}

// The real library, as the dynamic loader finds it by its soname.
TEST(SvtAv1SystemLibrary, TheInstalledLibraryLoads) {
  // Unlike the fake tests, this searches the real loader, and the result must have the major
  // version the program was built for.
  const SvtAv1Api* api = svtav1_api();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->version_major, svtav1_built_major);
  EXPECT_EQ(api, svtav1_api());  // searched once
}

}  // namespace
}  // namespace velto::media
