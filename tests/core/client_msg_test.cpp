/*
 * Tests for client messages. ClientMsg holds one of several message structs. to_json writes the
 * "t" tag first, then the fields in declaration order, leaving out unset ones. encode_obs_batch
 * folds a list of Obs rows into one obs_batch text or refuses the list with nullopt. Tables pin
 * the exact wire text and each refusal, and other tests cover tags, equality and the twelve-row
 * limit.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/client_msg.hpp"
#include "tests/support/client_msg_print.hpp"

namespace velto::core {
namespace {

using Obs = ClientMsg::Obs;

// The name becomes the generated test name and is what gtest prints instead of the whole message.
struct WireCase {
  const char* name;
  ClientMsg msg;
  std::string json;
  friend void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }
};

class ClientMsgWire : public testing::TestWithParam<WireCase> {};

TEST_P(ClientMsgWire, WritesCompactJsonInFieldOrder) { EXPECT_EQ(GetParam().msg.to_json(), GetParam().json); }

// Sets every optional hello field, so one row checks the full field order on the wire.
ClientMsg::Hello full_hello() {
  return {.name = "Ana",
          .role = Role::Host,
          .v = 2,
          .pass = "s3cret",
          .fps = 60,
          .width = 1920,
          .height = 1080,
          .session = "sess",
          .release = "0.6.5",
          .os = "windows",
          .client = "cli",
          .resume = "tok"};
}

// role and v are always written, even as "guest" and 0, and an unset role comes out as "host". An
// optional holding an empty string or 0 is written, while an unset one is left out. 4294967295 and
// 65535 are written in full. Text gets the same escaping and U+FFFD repair as the JSON writer.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientMsgWire,
    testing::Values(
        WireCase{"bye", ClientMsg::Bye{}, R"({"t":"bye"})"},
        WireCase{"hello_minimal", ClientMsg::Hello{.name = "Ana", .role = Role::Host, .v = 1},
                 R"({"t":"hello","name":"Ana","role":"host","v":1})"},
        WireCase{"hello_guest", ClientMsg::Hello{.name = "", .role = Role::Guest, .v = 0},
                 R"({"t":"hello","name":"","role":"guest","v":0})"},
        WireCase{"hello_full", full_hello(),
                 R"({"t":"hello","name":"Ana","role":"host","v":2,"pass":"s3cret","fps":60,"width":1920,)"
                 R"("height":1080,"session":"sess","release":"0.6.5","os":"windows","client":"cli","resume":"tok"})"},
        WireCase{"hello_largest_numbers",
                 ClientMsg::Hello{.name = "x", .v = 4294967295u, .fps = 0, .width = 4294967295u},
                 R"({"t":"hello","name":"x","role":"host","v":4294967295,"fps":0,"width":4294967295})"},
        WireCase{"obs_minimal", Obs{.session = "s", .event = "boot"}, R"({"t":"obs","session":"s","event":"boot"})"},
        WireCase{"obs_full",
                 Obs{.session = "s",
                     .event = "ice",
                     .fingerprint = "ice:nat",
                     .msg = "udp=1",
                     .release = "0.6.5",
                     .os = "windows"},
                 R"({"t":"obs","session":"s","event":"ice","fingerprint":"ice:nat","msg":"udp=1",)"
                 R"("release":"0.6.5","os":"windows"})"},
        WireCase{"obs_msg_without_fingerprint", Obs{.session = "s", .event = "e", .msg = ""},
                 R"({"t":"obs","session":"s","event":"e","msg":""})"},
        WireCase{"obs_batch_rows_before_release",
                 ClientMsg::ObsBatch{.session = "s",
                                     .rows = {{.event = "a"}, {.event = "b", .fingerprint = "b:1", .msg = "m"}},
                                     .release = "0.6.5",
                                     .os = "windows"},
                 R"({"t":"obs_batch","session":"s","rows":[{"event":"a"},{"event":"b","fingerprint":"b:1",)"
                 R"("msg":"m"}],"release":"0.6.5","os":"windows"})"},
        WireCase{"obs_batch_no_rows", ClientMsg::ObsBatch{.session = "s"},
                 R"({"t":"obs_batch","session":"s","rows":[]})"},
        WireCase{"offer", ClientMsg::Offer{.to = "p1", .sdp = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"},
                 R"({"t":"offer","to":"p1","sdp":"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"})"},
        WireCase{"answer", ClientMsg::Answer{.to = "p2", .sdp = "v=0"}, R"({"t":"answer","to":"p2","sdp":"v=0"})"},
        WireCase{
            "ice_full",
            ClientMsg::Ice{
                .to = "p", .candidate = "candidate:1 1 udp 1 1.2.3.4 5 typ host", .sdp_mid = "0", .sdp_mline_index = 0},
            R"({"t":"ice","to":"p","candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host","sdp_mid":"0",)"
            R"("sdp_mline_index":0})"},
        WireCase{"ice_index_without_mid", ClientMsg::Ice{.to = "p", .candidate = "c", .sdp_mline_index = 65535},
                 R"({"t":"ice","to":"p","candidate":"c","sdp_mline_index":65535})"},
        WireCase{"ice_minimal", ClientMsg::Ice{.to = "p", .candidate = ""}, R"({"t":"ice","to":"p","candidate":""})"},
        WireCase{"ice_need_why", ClientMsg::IceNeed{.to = "p", .why = "failed"},
                 R"({"t":"ice_need","to":"p","why":"failed"})"},
        WireCase{"ice_need_minimal", ClientMsg::IceNeed{.to = "p"}, R"({"t":"ice_need","to":"p"})"},
        WireCase{"kick", ClientMsg::Kick{.peer_id = "p\"9"}, R"({"t":"kick","peer_id":"p\"9"})"},
        WireCase{"escapes_in_every_field_kind", ClientMsg::Hello{.name = "a\"b\\c\nd\te\x01/é", .v = 1, .pass = "\x1f"},
                 R"({"t":"hello","name":"a\"b\\c\nd\te\u0001/é","role":"host","v":1,"pass":"\u001f"})"},
        WireCase{"ill_formed_utf8_replaced", Obs{.session = "s", .event = "e", .msg = "caf\xe9"},
                 "{\"t\":\"obs\",\"session\":\"s\",\"event\":\"e\",\"msg\":\"caf\ufffd\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

// tag gives the wire name. Equality compares the alternative and every field, so an unset msg
// differs from an empty one, and an Offer differs from an Answer with the same fields.
TEST(ClientMsg, TagsAndEquality) {
  EXPECT_EQ(ClientMsg(ClientMsg::IceNeed{}).tag(), "ice_need");
  EXPECT_EQ(ClientMsg(ClientMsg::ObsBatch{}).tag(), "obs_batch");
  EXPECT_EQ(ClientMsg(Obs{.session = "s", .event = "e"}), ClientMsg(Obs{.session = "s", .event = "e"}));
  EXPECT_NE(ClientMsg(Obs{.session = "s", .event = "e"}), ClientMsg(Obs{.session = "s", .event = "e", .msg = ""}));
  EXPECT_NE(ClientMsg(ClientMsg::Offer{.to = "a", .sdp = "x"}), ClientMsg(ClientMsg::Answer{.to = "a", .sdp = "x"}));
}

// Builds an Obs with session "s", release "0.6.5" and os "windows" unless overridden, so each case
// changes only the field it names.
Obs row(std::string event, std::optional<std::string> release = "0.6.5", std::string session = "s") {
  return Obs{.session = std::move(session), .event = std::move(event), .release = std::move(release), .os = "windows"};
}

// encode_obs_batch lifts session, release and os from the rows to the top and writes them before
// rows, unlike to_json on an ObsBatch, which writes rows first. Each row keeps only event,
// fingerprint and msg.
TEST(EncodeObsBatch, WritesSessionReleaseOsThenRows) {
  const std::vector<ClientMsg> rows = {
      row("abr"),
      Obs{.session = "s",
          .event = "pli",
          .fingerprint = "pli:idr",
          .msg = "n=2 x",
          .release = "0.6.5",
          .os = "windows"},
      Obs{.session = "s", .event = "isolate", .msg = "p\n1", .release = "0.6.5", .os = "windows"},
  };
  EXPECT_EQ(encode_obs_batch(rows),
            R"({"t":"obs_batch","session":"s","release":"0.6.5","os":"windows","rows":[{"event":"abr"},)"
            R"({"event":"pli","fingerprint":"pli:idr","msg":"n=2 x"},{"event":"isolate","msg":"p\n1"}]})");
}

// A release and os absent from every row are left out of the batch, not written empty.
TEST(EncodeObsBatch, LeavesOutAbsentReleaseAndOs) {
  const std::vector<ClientMsg> rows = {Obs{.session = "s", .event = "a"}};
  EXPECT_EQ(encode_obs_batch(rows), R"({"t":"obs_batch","session":"s","rows":[{"event":"a"}]})");
}

// Twelve rows is the largest batch accepted; thirteen is refused below. Counting the row objects
// checks that none was dropped or merged.
TEST(EncodeObsBatch, TwelveRowsFormOneBatch) {
  const std::vector<ClientMsg> rows(12, row("abr"));
  const auto text = encode_obs_batch(rows);
  ASSERT_TRUE(text);
  std::size_t count = 0;
  for (auto at = text->find(R"({"event":"abr"})"); at != std::string::npos;
       at = text->find(R"({"event":"abr"})", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 12u);
}

struct RefusalCase {
  const char* name;
  std::vector<ClientMsg> rows;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class EncodeObsBatchRefuses : public testing::TestWithParam<RefusalCase> {};

TEST_P(EncodeObsBatchRefuses, ListsThatAreNotOneBatch) { EXPECT_EQ(encode_obs_batch(GetParam().rows), std::nullopt); }

// A list forms one batch only if it has 1 to 12 entries, every entry is an Obs and not another
// message or an ObsBatch, and all entries agree on session, release and os. A release absent in
// one row and present in another counts as a mismatch.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeObsBatchRefuses,
    testing::Values(RefusalCase{"empty", {}}, RefusalCase{"thirteen_rows", std::vector<ClientMsg>(13, row("abr"))},
                    RefusalCase{"release_absent_then_present", {row("a", std::nullopt), row("b")}},
                    RefusalCase{"release_present_then_absent", {row("a"), row("b", std::nullopt)}},
                    RefusalCase{"release_differs", {row("a", "0.6.5"), row("b", "0.6.4")}},
                    RefusalCase{"session_differs", {row("a"), row("b", "0.6.5", "t")}},
                    RefusalCase{"os_differs",
                                {row("a"), Obs{.session = "s", .event = "b", .release = "0.6.5", .os = "linux"}}},
                    RefusalCase{"first_is_another_kind", {ClientMsg::Bye{}, row("a")}},
                    RefusalCase{"later_is_another_kind", {row("a"), ClientMsg::Kick{.peer_id = "p"}}},
                    RefusalCase{"an_obs_batch_is_not_a_row", {ClientMsg::ObsBatch{.session = "s"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto::core
