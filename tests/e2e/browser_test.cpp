/*
 * Exercises the support code used by end-to-end tests. It checks ChildProcess's piped standard
 * streams and the reader that pulls top-level members out of harness replies. It also runs a full
 * pass in which a browser viewer page, served by the development server, decodes the harness's
 * test host.
 */
#include <gtest/gtest.h>

#include "tests/support/browser.hpp"
#include "tests/support/child_process.hpp"

namespace velto::test {
namespace {

// read_line returns one line without its line feed, waiting up to the timeout.
TEST(ChildProcessPipes, TalksInLines) {
  ChildProcess cat({"cat"}, ChildOptions{.env = {}, .cwd = {}, .output = {}, .pipe_stdio = true});
  ASSERT_TRUE(cat.write_stdin("one\ntwo\nthree"));
  EXPECT_EQ(cat.read_line(std::chrono::seconds(10)), "one");
  EXPECT_EQ(cat.read_line(std::chrono::seconds(10)), "two");
  cat.close_stdin();
  // The last line has no line feed; then the output ends.
  EXPECT_EQ(cat.read_line(std::chrono::seconds(10)), "three");
  EXPECT_EQ(cat.read_line(std::chrono::seconds(10)), std::nullopt);
  EXPECT_EQ(cat.wait_exit(std::chrono::seconds(10)), 0);
  // Once cat has exited, write_stdin returns false.
  EXPECT_FALSE(cat.write_stdin("late\n"));
}

// json_member returns a top-level member's raw JSON text. Strings keep their quotes, objects come
// back whole, and a brace or escaped quote inside a string does not end the value.
TEST(JsonMember, ReadsTopLevelMembersOfReplies) {
  const std::string reply =
      R"({"reply":"eval","req":3,"id":"v1","ok":true,"value":{"a":[1,{"b":"}"}],"c":"x\"y"},"n":-2.5})";
  EXPECT_EQ(json_member(reply, "req"), "3");
  EXPECT_TRUE(reply_ok(reply));
  EXPECT_EQ(json_member(reply, "value"), R"({"a":[1,{"b":"}"}],"c":"x\"y"})");
  EXPECT_EQ(json_member(reply, "n"), "-2.5");
  EXPECT_EQ(json_member(reply, "id"), "\"v1\"");
  EXPECT_EQ(json_member(reply, "missing"), std::nullopt);
  EXPECT_FALSE(reply_ok(R"({"reply":"wait","req":4,"ok":false,"error":"timeout"})"));
}

// What an end-to-end test of the program does, with the harness's own test
// host standing in for the program: a viewer page decodes its picture.
TEST(BrowserHarness, ViewerPageShowsTheTestHostsPicture) {
  // enter_loopback_namespace returns an error text when the loopback-only namespace cannot be
  // entered.
  const auto error = enter_loopback_namespace();
  ASSERT_FALSE(error) << *error;
  DevServer server;
  BrowserHarness browser;

  // Points the test-host fixture at this server's port and room CPP123. The following wait blocks
  // until the page reports it joined.
  const std::string host =
      R"({"cmd":"open","id":"host","fixture":"test-host","params":{"room":"CPP123","server":"127.0.0.1:)" +
      std::to_string(server.port()) + R"("}})";
  ASSERT_TRUE(reply_ok(browser.request(host)));
  ASSERT_TRUE(reply_ok(browser.request(R"({"cmd":"wait","id":"host","until":"s.signal === 'joined'"})")));
  ASSERT_TRUE(reply_ok(browser.request(R"({"cmd":"open","id":"v1","url":")" + server.url() + R"(/CPP123"})")));
  const auto playing = browser.request(
      R"({"cmd":"wait","id":"v1","until":"s.connection === 'connected' && s.video && s.video.frames_decoded >= 10","timeout_ms":60000})");
  ASSERT_TRUE(reply_ok(playing)) << playing;
  // The j delimiter is needed because the JavaScript contains `)"`, which would end a plain raw
  // string.
  const auto codec =
      browser.request(R"j({"cmd":"eval","id":"v1","js":"window.veltoState().then(s => s.video.codec)"})j");
  EXPECT_EQ(json_member(codec, "value"), "\"H264\"");
  EXPECT_TRUE(reply_ok(browser.request(R"({"cmd":"list"})")));
}

}  // namespace
}  // namespace velto::test
