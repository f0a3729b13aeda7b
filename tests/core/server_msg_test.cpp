/*
 * Pins down ServerMsg::from_json: which JSON texts become which message variants, and the exact
 * error text for each kind of bad input. A message is either an object tagged by its `t` member or
 * an array whose first element is the tag and whose other elements are the fields in declaration
 * order. The nested records (peers, ICE servers, live info) also take either form. The helpers
 * build inputs by splicing text into a minimal welcome or live message. The parameterised suite
 * compares whole error strings, so any change to wording, positions or field order shows up here.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/server_msg.hpp"

namespace velto::core {
namespace {

// Turns a parse into one comparable string: "ok" on success, otherwise the error's full message,
// including any position.
std::string error_text(std::string_view text) {
  const auto m = ServerMsg::from_json(text);
  return m ? std::string("ok") : m.error().message();
}

// For input that must parse. On failure it records a test failure naming the input, then returns a
// placeholder Error message so that the caller's comparison also fails rather than dereferencing
// an empty result.
ServerMsg read(std::string_view text) {
  auto m = ServerMsg::from_json(text);
  EXPECT_TRUE(m) << text << ": " << (m ? "" : m.error().message());
  return m ? std::move(*m) : ServerMsg(ServerMsg::Error{"unreadable"});
}

// Dereferences the parse unchecked, so it only suits literals known to be valid codes.
RoomCode code(std::string_view text) { return *RoomCode::parse(text); }

// The smallest welcome, with `extra` members added.
std::string welcome_with(std::string_view extra) {
  // Doubled braces are fmt escapes for literal braces. `extra` lands after the ice member, before
  // the closing brace, so a non-empty `extra` must begin with a comma.
  return fmt::format(R"({{"t":"welcome","peer_id":"p1","room":"ABC123","role":"host","peers":[],)"
                     R"("ice":{{"ice_servers":[]}}{}}})",
                     extra);
}

TEST(ServerMsg, LiveMembersInAnyOrder) {
  const ServerMsg live = ServerMsg::Live{30, 1280, 720};
  for (const char* text : {
           R"({"t":"live","fps":30,"width":1280,"height":720})",
           R"({"fps":30,"width":1280,"height":720,"t":"live"})",
           R"({"height":720,"t":"live","width":1280,"fps":30})",
           R"({"t":"live","room":"x","fps":30,"x":[[1],{"a":[2]}],"width":1280,"height":720,"x":null})",
           " {\n \"\\u0074\" : \"live\", \"fps\":30,\"width\":1280,\"height\":720}\n  ",
           R"(["live",30,1280,720])",
       }) {
    EXPECT_EQ(read(text), live) << text;
  }
}

TEST(ServerMsg, RealisticWelcome) {
  const auto text = R"({
    "t": "welcome",
    "peer_id": "host-6f1c2e",
    "room": "k7m-q2x",
    "role": "host",
    "peers": [
      {"id": "host-6f1c2e", "name": "Ana Lu\u00edsa", "role": "host", "client": "desktop/0.6.5"},
      {"id": "v-19ab", "name": "Jo\u00e3o", "role": {"guest": null}, "t": "ignored"},
      ["v-77cd", "Zeca", "guest", null]
    ],
    "ice": {"ice_servers": [
      {"urls": ["stun:stun.example.net:3478"]},
      {"urls": ["turn:turn.example.net:3478?transport=udp", "turns:turn.example.net:5349"],
       "username": "1734230400:host-6f1c2e", "credential": "c2VjcmV0"}
    ]},
    "live": {"fps": 60, "width": 1920, "height": 1080},
    "session": "s-5d1e",
    "started": 1734230000123,
    "resume": "r-tok-81",
    "resume_exp": 18446744073709551615,
    "server": {"region": "gru", "build": [1, 2, 3]}
  })";
  // Room "k7m-q2x" equals code("K7MQ2X"), so the room is uppercased and the hyphen dropped. A role
  // may be a plain string or a one-key map with a null value. A peer may be an array, unknown
  // members inside a peer are ignored even when named `t`, and a missing client becomes nullopt.
  // resume_exp takes the largest u64.
  const ServerMsg expected = ServerMsg::Welcome{
      .peer_id = "host-6f1c2e",
      .room = code("K7MQ2X"),
      .role = Role::Host,
      .peers = {{"host-6f1c2e", "Ana Lu\xc3\xadsa", Role::Host, "desktop/0.6.5"},
                {"v-19ab", "Jo\xc3\xa3o", Role::Guest, std::nullopt},
                {"v-77cd", "Zeca", Role::Guest, std::nullopt}},
      .ice = {{{{"stun:stun.example.net:3478"}, std::nullopt, std::nullopt},
               {{"turn:turn.example.net:3478?transport=udp", "turns:turn.example.net:5349"},
                "1734230400:host-6f1c2e",
                "c2VjcmV0"}}},
      .live = LiveInfo{60, 1920, 1080},
      .session = "s-5d1e",
      .started = 1734230000123,
      .resume = "r-tok-81",
      .resume_exp = UINT64_MAX,
  };
  EXPECT_EQ(read(text), expected);
}

// An optional member that is absent and one given as null parse the same. In the array form,
// trailing optionals may be left off or given as null, and the ice record may itself be an array:
// [[]] holds an empty server list.
TEST(ServerMsg, OptionalsMissingOrNullAreAbsent) {
  const ServerMsg bare = ServerMsg::Welcome{.peer_id = "p1", .room = code("ABC123"), .role = Role::Host};
  EXPECT_EQ(read(welcome_with("")), bare);
  EXPECT_EQ(read(welcome_with(R"(,"live":null,"session":null,"started":null,"resume":null,"resume_exp":null)")), bare);
  EXPECT_EQ(read(R"(["welcome","p1","ABC123","host",[],{"ice_servers":[]}])"), bare);
  EXPECT_EQ(read(R"(["welcome","p1","ABC123","host",[],[[]],null,null,null,null,null])"), bare);

  EXPECT_EQ(read(R"({"t":"ice","from":"v1","candidate":"candidate:1 1 udp 1 10.0.0.1 9 typ host"})"),
            ServerMsg(ServerMsg::Ice{"v1", "candidate:1 1 udp 1 10.0.0.1 9 typ host", std::nullopt, std::nullopt}));
  EXPECT_EQ(read(R"({"t":"ice","from":"v1","candidate":"c","sdp_mid":"0","sdp_mline_index":0})"),
            ServerMsg(ServerMsg::Ice{"v1", "c", "0", 0}));
  // An empty candidate string stays a value, not absent. sdp_mline_index accepts the u16 maximum
  // 65535; 65536 is rejected in the error suite.
  EXPECT_EQ(read(R"({"t":"ice","from":"v1","candidate":"","sdp_mid":null,"sdp_mline_index":65535})"),
            ServerMsg(ServerMsg::Ice{"v1", "", std::nullopt, 65535}));
  EXPECT_EQ(read(R"({"t":"ice_need","from":"v1","why":null})"), ServerMsg(ServerMsg::IceNeed{"v1", std::nullopt}));
  // retry_after accepts the largest u64; one more is reported as a float, in AboveU64 below.
  EXPECT_EQ(read(R"({"t":"error","message":"room full","retry_after":18446744073709551615})"),
            ServerMsg(ServerMsg::Error{"room full", UINT64_MAX}));
  EXPECT_EQ(read(R"({"t":"error","message":"x","retry_after":null})"), ServerMsg(ServerMsg::Error{"x", std::nullopt}));
  EXPECT_EQ(read(R"({"t":"peer_joined","peer":{"id":"v1","name":"","role":"guest","client":null}})"),
            ServerMsg(ServerMsg::PeerJoined{{"v1", "", Role::Guest, std::nullopt}}));
}

// One case for each variant not covered above, mixing object and array forms. In the object form
// the tag may follow the fields.
TEST(ServerMsg, EveryVariantReads) {
  EXPECT_EQ(read(R"({"t":"peer_left","peer_id":"v1"})"), ServerMsg(ServerMsg::PeerLeft{"v1"}));
  EXPECT_EQ(read(R"({"sdp":"v=0\r\n","t":"offer","from":"v1"})"), ServerMsg(ServerMsg::Offer{"v1", "v=0\r\n"}));
  EXPECT_EQ(read(R"(["answer","v1","v=0\r\n"])"), ServerMsg(ServerMsg::Answer{"v1", "v=0\r\n"}));
  EXPECT_EQ(read(R"({"t":"ice_need","from":"v1","why":"ice failed"})"),
            ServerMsg(ServerMsg::IceNeed{"v1", "ice failed"}));
  // A role written as a map may carry an empty object as its value, not only null.
  EXPECT_EQ(read(R"({"t":"peer_joined","peer":["v1","Bia",{"host":{}},"web"]})"),
            ServerMsg(ServerMsg::PeerJoined{{"v1", "Bia", Role::Host, "web"}}));
}

// " abc-l2o " parses equal to ABC120: surrounding spaces and the hyphen are dropped, letters are
// uppercased, and l and o read as 1 and 0.
TEST(ServerMsg, RoomIsNormalised) {
  // The replace overwrites just the six characters ABC123, keeping the quotes around them.
  const auto m = read(welcome_with("").replace(welcome_with("").find("ABC123"), 6, " abc-l2o "));
  ASSERT_NE(m.get_if<ServerMsg::Welcome>(), nullptr);
  EXPECT_EQ(m.get_if<ServerMsg::Welcome>()->room, code("ABC120"));
}

// Unknown members may repeat with different values. Only the tag and known fields are checked for
// duplicates (see TagTwice and FieldTwice).
TEST(ServerMsg, DuplicatesOfUnknownMembersAreAccepted) {
  EXPECT_EQ(read(R"({"t":"peer_left","x":1,"peer_id":"v1","x":{"y":2}})"), ServerMsg(ServerMsg::PeerLeft{"v1"}));
}

// One named bad input; `name` becomes the instantiated test's suffix and is what the printer
// shows.
struct ErrorCase {
  const char* name;
  std::string text;
  std::string error;
};

// Lets gtest print a case by its name in failure output instead of as raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ServerMsgErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ServerMsgErrors, ExactText) { EXPECT_EQ(error_text(GetParam().text), GetParam().error); }

// A valid live message with the fps text spliced in raw, so it can be any JSON value or a
// malformed number.
std::string live_with_fps(std::string_view fps) {
  return fmt::format(R"({{"t":"live","fps":{},"width":1280,"height":720}})", fps);
}

// Expected text for an unrecognised tag: the nine variant tags in declared order, then the
// position.
std::string unknown_tag(std::string_view tag, std::string_view at) {
  return fmt::format(
      "unknown variant `{}`, expected one of `welcome`, `live`, `peer_joined`, `peer_left`, `offer`, `answer`, "
      "`ice`, `ice_need`, `error` at {}",
      tag, at);
}

// Syntax and tag errors carry a line and a 1-based byte column where reading stopped:
// {"t":"hello"} stops at column 12, the tag's closing quote, and SecondObject's size() + 2 is the
// `{` after one space. Field errors carry no position. The first missing field in declaration
// order is named. A field error wins over trailing text. Integers beyond u64 become floats. Bad
// strings are quoted in escaped form.
INSTANTIATE_TEST_SUITE_P(
    FromJson, ServerMsgErrors,
    ::testing::Values(
        // The JSON text and the tag: with a position.
        ErrorCase{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"Ping", "ping", "expected value at line 1 column 1"},
        ErrorCase{"BareString", R"("live")",
                  R"(invalid type: string "live", expected internally tagged enum ServerMsg at line 1 column 6)"},
        ErrorCase{"BareNull", "null",
                  "invalid type: unit value, expected internally tagged enum ServerMsg at line 1 column 4"},
        ErrorCase{"BareFloat", " 3e1 ",
                  "invalid type: floating point `30.0`, expected internally tagged enum ServerMsg at line 1 column 4"},
        ErrorCase{"UnknownTag", R"({"t":"hello"})", unknown_tag("hello", "line 1 column 12")},
        ErrorCase{"TagNull", R"({"t":null})",
                  "invalid type: unit value, expected variant identifier at line 1 column 9"},
        ErrorCase{"TagNumber", R"({"t":5})",
                  "invalid type: integer `5`, expected variant identifier at line 1 column 6"},
        ErrorCase{"TagArray", R"({"t":[1]})", "invalid type: sequence, expected variant identifier at line 1 column 5"},
        ErrorCase{"TagMissing", R"({"fps":30})", "missing field `t` at line 1 column 10"},
        ErrorCase{"EmptyObject", "{ }", "missing field `t` at line 1 column 3"},
        ErrorCase{"EmptyArray", "[]", "missing field `t` at line 1 column 2"},
        ErrorCase{"TagTwice", R"({"t":"live","t":"live"})", "duplicate field `t` at line 1 column 15"},
        ErrorCase{"SecondObject", live_with_fps("30") + " {}",
                  fmt::format("trailing characters at line 1 column {}", live_with_fps("30").size() + 2)},
        ErrorCase{"Unclosed", R"({"t":"live")", "EOF while parsing an object at line 1 column 11"},
        ErrorCase{"BadUnknownMember", R"({"t":"live","x":[1,}])", "expected value at line 1 column 20"},
        // The variant's fields: no position.
        ErrorCase{"LiveEmpty", welcome_with(R"(,"live":{})"), "missing field `fps`"},
        ErrorCase{"FirstMissingInFieldOrder", R"({"t":"welcome","role":"host","peers":[],"ice":{"ice_servers":[]}})",
                  "missing field `peer_id`"},
        ErrorCase{"IceMissing", R"({"t":"welcome","peer_id":"p","room":"ABC123","role":"host","peers":[]})",
                  "missing field `ice`"},
        ErrorCase{"UrlsMissing", welcome_with("").replace(welcome_with("").find("[]}"), 2, R"([{"username":"u"}])"),
                  "missing field `urls`"},
        ErrorCase{"FieldTwice", R"({"t":"live","fps":30,"width":1,"height":2,"fps":30})", "duplicate field `fps`"},
        ErrorCase{"OptionalTwiceAfterNull", welcome_with(R"(,"live":null,"live":null)"), "duplicate field `live`"},
        ErrorCase{"TrailingAfterBadVariant", R"({"t":"live"} x)", "missing field `fps`"},
        ErrorCase{"FloatForU32", live_with_fps("30.0"), "invalid type: floating point `30.0`, expected u32"},
        ErrorCase{"ExponentForU32", live_with_fps("3e1"), "invalid type: floating point `30.0`, expected u32"},
        ErrorCase{"NegativeZero", live_with_fps("-0"), "invalid type: floating point `-0.0`, expected u32"},
        ErrorCase{"Negative", live_with_fps("-1"), "invalid value: integer `-1`, expected u32"},
        ErrorCase{"AboveU32", live_with_fps("4294967296"), "invalid value: integer `4294967296`, expected u32"},
        ErrorCase{"StringForU32", live_with_fps(R"("30")"), R"(invalid type: string "30", expected u32)"},
        ErrorCase{"StringWithLineFeed", live_with_fps(R"("3\n0")"), R"(invalid type: string "3\n0", expected u32)"},
        ErrorCase{"NullForU32", live_with_fps("null"), "invalid type: unit value, expected u32"},
        ErrorCase{"BoolForU32", live_with_fps("true"), "invalid type: boolean `true`, expected u32"},
        ErrorCase{"AboveU16", R"({"t":"ice","from":"v","candidate":"c","sdp_mline_index":65536})",
                  "invalid value: integer `65536`, expected u16"},
        ErrorCase{"AboveU64", R"({"t":"error","message":"m","retry_after":18446744073709551616})",
                  "invalid type: floating point `18446744073709552000.0`, expected u64"},
        ErrorCase{"RoleCapital", welcome_with("").replace(welcome_with("").find("\"host\""), 6, R"("Host")"),
                  "unknown variant `Host`, expected `host` or `guest`"},
        ErrorCase{"RoleEmptyMap", welcome_with("").replace(welcome_with("").find("\"host\""), 6, "{}"),
                  "invalid value: map, expected map with a single key"},
        ErrorCase{"RoleTwoKeys",
                  welcome_with("").replace(welcome_with("").find("\"host\""), 6, R"({"host":null,"guest":null})"),
                  "invalid value: map, expected map with a single key"},
        ErrorCase{"RoleMapUnknown", welcome_with("").replace(welcome_with("").find("\"host\""), 6, R"({"owner":null})"),
                  "unknown variant `owner`, expected `host` or `guest`"},
        ErrorCase{"RoleMapValue", welcome_with("").replace(welcome_with("").find("\"host\""), 6, R"({"host":1})"),
                  "invalid type: integer `1`, expected unit"},
        ErrorCase{"RoleArray", welcome_with("").replace(welcome_with("").find("\"host\""), 6, R"(["host"])"),
                  "invalid type: sequence, expected string or map"},
        ErrorCase{"RoomShort", welcome_with("").replace(welcome_with("").find("ABC123"), 6, "ABC"),
                  "invalid room code"},
        ErrorCase{"RoomNumber", welcome_with("").replace(welcome_with("").find("\"ABC123\""), 8, "123456"),
                  "invalid type: integer `123456`, expected a string"},
        ErrorCase{"PeersNull", welcome_with("").replace(welcome_with("").find("[]"), 2, "null"),
                  "invalid type: unit value, expected a sequence"},
        ErrorCase{"ClientNumber", R"({"t":"peer_joined","peer":{"id":"v","name":"n","role":"guest","client":5}})",
                  "invalid type: integer `5`, expected a string"},
        ErrorCase{"PeerNotRecord", R"({"t":"peer_joined","peer":"v1"})",
                  R"(invalid type: string "v1", expected struct PeerInfo)"},
        ErrorCase{"IceNotRecord", welcome_with("").replace(welcome_with("").find(R"({"ice_servers":[]})"), 18, "7"),
                  "invalid type: integer `7`, expected struct IceServers"},
        ErrorCase{"LiveNotRecord", welcome_with(R"(,"live":true)"),
                  "invalid type: boolean `true`, expected struct LiveInfo"},
        ErrorCase{"UrlsNotList", welcome_with("").replace(welcome_with("").find("[]}"), 2, R"([{"urls":"stun:x"}])"),
                  R"(invalid type: string "stun:x", expected a sequence)"},
        ErrorCase{"DescribedString", R"({"t":"peer_left","peer_id":{},"x":1})", "invalid type: map, expected a string"},
        ErrorCase{"StringDebugForm", live_with_fps(R"("\t\"\\\u0000\u0001\u00a0e\u0301\ud83d\ude00")"),
                  "invalid type: string \"\\t\\\"\\\\\\0\\u{1}\\u{a0}e\\u{301}\xf0\x9f\x98\x80\", expected u32"},
        // The array form.
        ErrorCase{"ArrayTooShort", R"(["live",30])",
                  "invalid length 1, expected struct variant ServerMsg::Live with 3 elements"},
        ErrorCase{"ArrayTooLong", R"(["live",30,1280,720,1])", "invalid length 4, expected 3 elements in sequence"},
        ErrorCase{"ArrayNoField", R"(["peer_left"])",
                  "invalid length 0, expected struct variant ServerMsg::PeerLeft with 1 element"},
        ErrorCase{"ArrayOneTooMany", R"(["peer_left","a",null])", "invalid length 2, expected 1 element in sequence"},
        ErrorCase{"RecordArrayShort", R"(["peer_joined",["v1","n"]])",
                  "invalid length 2, expected struct PeerInfo with 4 elements"},
        ErrorCase{"RecordArrayLong", R"(["peer_joined",["v1","n","host",null,1]])",
                  "invalid length 5, expected 4 elements in sequence"},
        ErrorCase{"ArrayTagUnknown", R"(["hello"])", unknown_tag("hello", "line 1 column 8")}),
    [](const auto& info) { return std::string(info.param.name); });

// The message object counts toward the depth limit. With it, 126 arrays make 127 levels and parse,
// while 127 arrays fail at the column of the 127th '[', which is head.size() + 127.
TEST(ServerMsg, NestingLimitCountsTheMessage) {
  const std::string head = R"({"t":"live","fps":1,"width":2,"height":3,"x":)";
  const auto nested = [&](int n) { return head + std::string(n, '[') + std::string(n, ']') + "}"; };
  EXPECT_EQ(read(nested(126)), ServerMsg(ServerMsg::Live{1, 2, 3}));
  EXPECT_EQ(error_text(nested(127)), fmt::format("recursion limit exceeded at line 1 column {}", head.size() + 127));
}

TEST(ServerMsg, PositionsCountLinesAndBytes) {
  EXPECT_EQ(error_text("{\n\"t\": \"j\xc3\xa1\"}"), unknown_tag("j\xc3\xa1", "line 2 column 10"));
  EXPECT_EQ(error_text(live_with_fps("30") + "\n\n  x"), "trailing characters at line 3 column 3");
}

}  // namespace
}  // namespace velto::core
