/*
 * Turns each ClientMsg alternative into one compact JSON object. tag() supplies the "t" value, and
 * to_json() writes it before the held alternative's members, which are chosen by overload
 * resolution on write_fields. encode_obs_batch() works separately from ClientMsg::ObsBatch: it
 * folds several Obs messages into one "obs_batch" text and hoists their shared session, release
 * and os out of the rows.
 */
#include "core/client_msg.hpp"

#include "base/json_writer.hpp"

namespace velto::core {

namespace {

// encode_obs_batch refuses longer lists, so 13 Obs rows yield nullopt rather than a split batch.
constexpr std::size_t kMaxBatchRows = 12;

// Merges the lambdas in tag() into one visitor; each returns string_view so std::visit sees a
// single return type.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Shared by the ObsBatch fields and encode_obs_batch, so a row has the same three members in the
// same order on both paths.
void write_row(base::JsonWriter& w, std::string_view event, const std::optional<std::string>& fingerprint,
               const std::optional<std::string>& msg) {
  w.begin_object();
  w.member("event", event);
  w.member("fingerprint", fingerprint);
  w.member("msg", msg);
  w.end_object();
}

// The role goes out as its wire name ("host" or "guest"), not the enum's number.
void write_fields(base::JsonWriter& w, const ClientMsg::Hello& m) {
  w.member("name", m.name);
  w.member("role", role_wire_name(m.role));
  w.member("v", m.v);
  w.member("pass", m.pass);
  w.member("fps", m.fps);
  w.member("width", m.width);
  w.member("height", m.height);
  w.member("session", m.session);
  w.member("release", m.release);
  w.member("os", m.os);
  w.member("client", m.client);
  w.member("resume", m.resume);
}

void write_fields(base::JsonWriter& w, const ClientMsg::Obs& m) {
  w.member("session", m.session);
  w.member("event", m.event);
  w.member("fingerprint", m.fingerprint);
  w.member("msg", m.msg);
  w.member("release", m.release);
  w.member("os", m.os);
}

void write_fields(base::JsonWriter& w, const ClientMsg::ObsBatch& m) {
  w.member("session", m.session);
  w.key("rows");
  w.begin_array();
  for (const auto& row : m.rows) write_row(w, row.event, row.fingerprint, row.msg);
  w.end_array();
  w.member("release", m.release);
  w.member("os", m.os);
}

void write_fields(base::JsonWriter& w, const ClientMsg::Offer& m) {
  w.member("to", m.to);
  w.member("sdp", m.sdp);
}

void write_fields(base::JsonWriter& w, const ClientMsg::Answer& m) {
  w.member("to", m.to);
  w.member("sdp", m.sdp);
}

void write_fields(base::JsonWriter& w, const ClientMsg::Ice& m) {
  w.member("to", m.to);
  w.member("candidate", m.candidate);
  w.member("sdp_mid", m.sdp_mid);
  w.member("sdp_mline_index", m.sdp_mline_index);
}

void write_fields(base::JsonWriter& w, const ClientMsg::IceNeed& m) {
  w.member("to", m.to);
  w.member("why", m.why);
}

// Bye carries nothing, so its text is only the object with "t".
void write_fields(base::JsonWriter&, const ClientMsg::Bye&) {}

void write_fields(base::JsonWriter& w, const ClientMsg::Kick& m) { w.member("peer_id", m.peer_id); }

}  // namespace

std::string_view ClientMsg::tag() const {
  return std::visit(Overloaded{
                        [](const Hello&) { return std::string_view("hello"); },
                        [](const Obs&) { return std::string_view("obs"); },
                        [](const ObsBatch&) { return std::string_view("obs_batch"); },
                        [](const Offer&) { return std::string_view("offer"); },
                        [](const Answer&) { return std::string_view("answer"); },
                        [](const Ice&) { return std::string_view("ice"); },
                        [](const IceNeed&) { return std::string_view("ice_need"); },
                        [](const Bye&) { return std::string_view("bye"); },
                        [](const Kick&) { return std::string_view("kick"); },
                    },
                    value);
}

// The 128-byte reserve is only a first guess for short messages. "t" is written before the visit
// so it always leads the object, and the fields land inside that same object.
std::string ClientMsg::to_json() const {
  std::string out;
  out.reserve(128);
  base::JsonWriter w(out);
  w.begin_object();
  w.member("t", tag());
  std::visit([&w](const auto& m) { write_fields(w, m); }, value);
  w.end_object();
  return out;
}

// Every row is checked before anything is written, so a mismatch returns nullopt with no partial
// text.
std::optional<std::string> encode_obs_batch(std::span<const ClientMsg> rows) {
  if (rows.empty() || rows.size() > kMaxBatchRows) return std::nullopt;
  const auto* first = rows.front().get_if<ClientMsg::Obs>();
  if (first == nullptr) return std::nullopt;
  for (const auto& row : rows) {
    const auto* obs = row.get_if<ClientMsg::Obs>();
    // The first row is compared with itself, which passes. Both optionals compare equal when both
    // are absent, so rows with no release still batch together.
    if (obs == nullptr || obs->session != first->session || obs->release != first->release || obs->os != first->os) {
      return std::nullopt;
    }
  }
  std::string out;
  out.reserve(128 * rows.size());
  base::JsonWriter w(out);
  w.begin_object();
  w.member("t", std::string_view("obs_batch"));
  w.member("session", first->session);
  w.member("release", first->release);
  w.member("os", first->os);
  w.key("rows");
  w.begin_array();
  for (const auto& row : rows) {
    // get_if cannot be null here, because the loop above returned for any row that is not an Obs.
    const auto& obs = *row.get_if<ClientMsg::Obs>();
    write_row(w, obs.event, obs.fingerprint, obs.msg);
  }
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace velto::core
