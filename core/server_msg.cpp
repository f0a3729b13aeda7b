/*
 * Parses one signaling message in two passes. from_json walks the top-level object or array with
 * the reader, reading the "t" tag through read_tag and keeping every other member or element as a
 * parsed value. build_variant then picks the variant by tag index and hands that body to
 * read_struct with the variant's field table. Each table entry pairs a member name, a required
 * flag and a reader that assigns into the target struct.
 */
#include "core/server_msg.hpp"

#include <array>

#include "base/json_fields.hpp"
#include "base/json_reader.hpp"
#include "core/server_msg_fields.hpp"

namespace velto::core {

namespace {

using base::json::Field;
using base::json::Result;
using base::json::Value;
namespace sf = server_fields;

// The order must match both the alternatives of ServerMsg::Variant and the cases of build_variant,
// because read_tag returns an index into this array; the name list in read_tag's unknown_variant
// error repeats it and must be kept in step.
constexpr std::array<std::string_view, 9> kTags = {"welcome", "live", "peer_joined", "peer_left", "offer",
                                                   "answer",  "ice",  "ice_need",    "error"};

// The welcome's fields before the room is known: a RoomCode has no empty value.
struct WelcomeSlots {
  PeerId peer_id;
  std::optional<RoomCode> room;
  Role role = Role::Guest;
  std::vector<PeerInfo> peers;
  IceServers ice;
  std::optional<LiveInfo> live;
  std::optional<std::string> session;
  std::optional<std::uint64_t> started;
  std::optional<std::string> resume;
  std::optional<std::uint64_t> resume_exp;
};

// Wraps read_optional so each optional member's reader becomes an assignment into its
// std::optional slot.
template <class T, class Read>
Result<void> optional_into(std::optional<T>& slot, Value&& v, Read read) {
  return base::json::assign(slot, base::json::read_optional(std::move(v), read));
}

// Fields marked true are the required ones; the five marked false are read through optional_into.
constexpr std::array<Field<WelcomeSlots>, 10> kWelcome{{
    {"peer_id", true,
     [](WelcomeSlots& w, Value&& v) { return base::json::assign(w.peer_id, base::json::read_string(std::move(v))); }},
    {"room", true, [](WelcomeSlots& w, Value&& v) { return base::json::assign(w.room, sf::read_room(std::move(v))); }},
    {"role", true, [](WelcomeSlots& w, Value&& v) { return base::json::assign(w.role, sf::read_role(std::move(v))); }},
    {"peers", true,
     [](WelcomeSlots& w, Value&& v) {
       return base::json::assign(w.peers, base::json::read_list(std::move(v), sf::read_peer_info));
     }},
    {"ice", true,
     [](WelcomeSlots& w, Value&& v) { return base::json::assign(w.ice, sf::read_ice_servers(std::move(v))); }},
    {"live", false, [](WelcomeSlots& w, Value&& v) { return optional_into(w.live, std::move(v), sf::read_live_info); }},
    {"session", false,
     [](WelcomeSlots& w, Value&& v) { return optional_into(w.session, std::move(v), base::json::read_string); }},
    {"started", false,
     [](WelcomeSlots& w, Value&& v) { return optional_into(w.started, std::move(v), base::json::read_u64); }},
    {"resume", false,
     [](WelcomeSlots& w, Value&& v) { return optional_into(w.resume, std::move(v), base::json::read_string); }},
    {"resume_exp", false,
     [](WelcomeSlots& w, Value&& v) { return optional_into(w.resume_exp, std::move(v), base::json::read_u64); }},
}};

constexpr std::array<Field<ServerMsg::Live>, 3> kLive{{
    {"fps", true,
     [](ServerMsg::Live& l, Value&& v) { return base::json::assign(l.fps, base::json::read_u32(std::move(v))); }},
    {"width", true,
     [](ServerMsg::Live& l, Value&& v) { return base::json::assign(l.width, base::json::read_u32(std::move(v))); }},
    {"height", true,
     [](ServerMsg::Live& l, Value&& v) { return base::json::assign(l.height, base::json::read_u32(std::move(v))); }},
}};

constexpr std::array<Field<ServerMsg::PeerJoined>, 1> kPeerJoined{{
    {"peer", true,
     [](ServerMsg::PeerJoined& p, Value&& v) { return base::json::assign(p.peer, sf::read_peer_info(std::move(v))); }},
}};

constexpr std::array<Field<ServerMsg::PeerLeft>, 1> kPeerLeft{{
    {"peer_id", true,
     [](ServerMsg::PeerLeft& p, Value&& v) {
       return base::json::assign(p.peer_id, base::json::read_string(std::move(v)));
     }},
}};

// Offer and answer share their fields.
template <class T>
constexpr std::array<Field<T>, 2> kDescription{{
    {"from", true, [](T& d, Value&& v) { return base::json::assign(d.from, base::json::read_string(std::move(v))); }},
    {"sdp", true, [](T& d, Value&& v) { return base::json::assign(d.sdp, base::json::read_string(std::move(v))); }},
}};

// sdp_mline_index goes through read_u16 to fit its std::uint16_t field.
constexpr std::array<Field<ServerMsg::Ice>, 4> kIce{{
    {"from", true,
     [](ServerMsg::Ice& i, Value&& v) { return base::json::assign(i.from, base::json::read_string(std::move(v))); }},
    {"candidate", true,
     [](ServerMsg::Ice& i, Value&& v) {
       return base::json::assign(i.candidate, base::json::read_string(std::move(v)));
     }},
    {"sdp_mid", false,
     [](ServerMsg::Ice& i, Value&& v) { return optional_into(i.sdp_mid, std::move(v), base::json::read_string); }},
    {"sdp_mline_index", false,
     [](ServerMsg::Ice& i, Value&& v) { return optional_into(i.sdp_mline_index, std::move(v), base::json::read_u16); }},
}};

constexpr std::array<Field<ServerMsg::IceNeed>, 2> kIceNeed{{
    {"from", true,
     [](ServerMsg::IceNeed& i, Value&& v) {
       return base::json::assign(i.from, base::json::read_string(std::move(v)));
     }},
    {"why", false,
     [](ServerMsg::IceNeed& i, Value&& v) { return optional_into(i.why, std::move(v), base::json::read_string); }},
}};

constexpr std::array<Field<ServerMsg::Error>, 2> kError{{
    {"message", true,
     [](ServerMsg::Error& e, Value&& v) {
       return base::json::assign(e.message, base::json::read_string(std::move(v)));
     }},
    {"retry_after", false,
     [](ServerMsg::Error& e, Value&& v) { return optional_into(e.retry_after, std::move(v), base::json::read_u64); }},
}};

// Value-initializes the variant's struct, lets read_struct fill it from the body, and wraps the
// result through ServerMsg's implicit constructor.
template <class T, std::size_t N>
Result<ServerMsg> build(Value&& body, const std::array<Field<T>, N>& fields, std::string_view name) {
  T out{};
  if (auto r = base::json::read_struct(std::move(body), out, fields, name); !r)
    return std::unexpected(std::move(r.error()));
  return ServerMsg(std::move(out));
}

// Builds the variant named by the tag from the kept members (an object) or
// the elements after the tag (an array).
Result<ServerMsg> build_variant(std::size_t tag, Value&& body) {
  switch (tag) {
    case 0: {
      WelcomeSlots w;
      if (auto r = base::json::read_struct(std::move(body), w, kWelcome, "struct variant ServerMsg::Welcome"); !r) {
        return std::unexpected(std::move(r.error()));
      }
      // Dereferencing w.room relies on read_struct having succeeded only with every required field
      // set, room among them.
      return ServerMsg(ServerMsg::Welcome{std::move(w.peer_id), *w.room, w.role, std::move(w.peers), std::move(w.ice),
                                          w.live, std::move(w.session), w.started, std::move(w.resume), w.resume_exp});
    }
    case 1: return build(std::move(body), kLive, "struct variant ServerMsg::Live");
    case 2: return build(std::move(body), kPeerJoined, "struct variant ServerMsg::PeerJoined");
    case 3: return build(std::move(body), kPeerLeft, "struct variant ServerMsg::PeerLeft");
    case 4: return build(std::move(body), kDescription<ServerMsg::Offer>, "struct variant ServerMsg::Offer");
    case 5: return build(std::move(body), kDescription<ServerMsg::Answer>, "struct variant ServerMsg::Answer");
    case 6: return build(std::move(body), kIce, "struct variant ServerMsg::Ice");
    case 7: return build(std::move(body), kIceNeed, "struct variant ServerMsg::IceNeed");
    // Tag 8, "error"; read_tag yields nothing above 8, so the default covers only that case.
    default: return build(std::move(body), kError, "struct variant ServerMsg::Error");
  }
}

// The tag's value: one of the nine names as a JSON string. Errors here are
// positioned at the bytes consumed so far.
Result<std::size_t> read_tag(base::json::Reader& r) {
  const auto c = r.peek();
  if (!c) return std::unexpected(r.peek_error("EOF while parsing a value"));
  // The tag must be a JSON string: advance consumes the opening quote and string_body reads the
  // rest of it.
  if (*c == '"') {
    r.advance();
    auto s = r.string_body();
    if (!s) return std::unexpected(std::move(s.error()));
    for (std::size_t i = 0; i < kTags.size(); ++i) {
      if (kTags[i] == *s) return i;
    }
    // An unknown name is reported after its whole string has been consumed, so "t":"bye" points
    // just past "bye".
    return std::unexpected(r.positioned(base::JsonError::unknown_variant(
        *s, {"welcome", "live", "peer_joined", "peer_left", "offer", "answer", "ice", "ice_need", "error"})));
  }
  // Not a string: arrays and objects are named without being read.
  std::string met;
  if (*c == '[') {
    met = "sequence";
  } else if (*c == '{') {
    met = "map";
  } else {
    // Scalars are parsed in full so the error can describe what was found, such as a number or a
    // boolean.
    auto v = r.value();
    if (!v) return std::unexpected(std::move(v.error()));
    met = base::json::describe(*v);
  }
  return std::unexpected(r.positioned(base::JsonError::invalid_type(met, "variant identifier")));
}

// An error of the message's own level found inside its brackets: white space
// and the closing bracket, when they come next, count towards its position.
base::JsonError at_close(base::json::Reader& r, char close, base::JsonError e) {
  // Consuming the bracket moves the reported position past it, so a missing tag in {} is
  // positioned after the closing brace.
  if (r.peek() == close) r.advance();
  return r.positioned(std::move(e));
}

}  // namespace

std::expected<ServerMsg, base::JsonError> ServerMsg::from_json(std::string_view text) {
  base::json::Reader r(text);
  const auto c = r.peek();
  if (!c) return std::unexpected(r.peek_error("EOF while parsing a value"));

  std::optional<std::size_t> tag;
  Value body;
  if (*c == '{') {
    if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
    // Members are kept as parsed values until the tag, which may come last, is known.
    base::json::Object members;
    bool first = true;
    for (;;) {
      // next_key gives an error, an empty optional at the end of the object, or the key.
      auto key = r.next_key(first);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      // The tag may appear anywhere among the members; it is read in place and never stored in
      // members, so the variant's fields never see it.
      if (**key == "t") {
        // A second "t" is caught before its value is read.
        if (tag) return std::unexpected(at_close(r, '}', base::JsonError::duplicate_field("t")));
        if (auto e = r.colon(); !e) return std::unexpected(std::move(e.error()));
        auto t = read_tag(r);
        if (!t) return std::unexpected(std::move(t.error()));
        tag = *t;
        continue;
      }
      if (auto e = r.colon(); !e) return std::unexpected(std::move(e.error()));
      auto v = r.value();
      if (!v) return std::unexpected(std::move(v.error()));
      // Members keep their order; repeated keys other than "t" are not checked here.
      members.push_back(base::json::Member{std::move(**key), std::move(*v)});
    }
    // A missing tag is only known once the members run out, so it is reported at the closing
    // brace.
    if (!tag) return std::unexpected(at_close(r, '}', base::JsonError::missing_field("t")));
    r.leave();
    body = Value(std::move(members));
  } else if (*c == '[') {
    // The array form: the tag, then the fields by position.
    if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
    bool first = true;
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    // An empty array has no tag; unlike the object form, the array form needs the tag as its first
    // element.
    if (!*more) return std::unexpected(at_close(r, ']', base::JsonError::missing_field("t")));
    auto t = read_tag(r);
    if (!t) return std::unexpected(std::move(t.error()));
    tag = *t;
    base::json::Array elements;
    // Every element after the tag goes into the body in order.
    for (;;) {
      more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto v = r.value();
      if (!v) return std::unexpected(std::move(v.error()));
      elements.push_back(std::move(*v));
    }
    r.leave();
    body = Value(std::move(elements));
  } else {
    // Any other top-level value is parsed in full so its kind can be named; 42, or a bare "live"
    // string, is rejected here.
    auto v = r.value();
    if (!v) return std::unexpected(std::move(v.error()));
    return std::unexpected(
        r.positioned(base::JsonError::invalid_type(base::json::describe(*v), "internally tagged enum ServerMsg")));
  }

  // Errors of the variant's fields have no position.
  auto msg = build_variant(*tag, std::move(body));
  // A field error returns before finish, so it is the one reported even when the text after the
  // message is also bad.
  if (!msg) return msg;
  if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
  return msg;
}

}  // namespace velto::core
