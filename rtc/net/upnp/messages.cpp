#include "rtc/net/upnp/messages.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpreplyparse.h>

namespace velto::rtc::net::upnp {

namespace {

// Only ASCII letters are folded; other bytes compare exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// Spaces and tabs go from both ends, a '\r' only from the end, so a CRLF-terminated line loses its
// CR.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The miniupnpc parsers read C strings of bounded size; a longer document is
// not a real router's, and an int length must not overflow.
constexpr std::size_t kMaxXml = 1 << 20;

// Owns the name/value list that ParseNameValue builds.
struct NameValues {
  NameValueParserData data{};
  explicit NameValues(std::string_view xml) {
    // Input over kMaxXml is cut to that length instead of refused, which keeps the int conversion
    // in range.
    ParseNameValue(xml.data(), static_cast<int>(std::min(xml.size(), kMaxXml)), &data);
  }
  ~NameValues() { ClearNameValueList(&data); }
  NameValues(const NameValues&) = delete;
  NameValues& operator=(const NameValues&) = delete;
};

bool is_wan_ip_connection(const char* service_type) {
  // Accepts any version suffix, for example ":1" or ":2".
  return std::string_view(service_type).starts_with("urn:schemas-upnp-org:service:WANIPConnection:");
}

std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string HttpUrl::authority() const {
  // IPv6 hosts are bracketed, for example "[fe80::1]:5000"; the port is always written, even when
  // it is 80.
  if (host.is_v6()) return fmt::format("[{}]:{}", host.to_string(), port);
  return fmt::format("{}:{}", host.to_string(), port);
}

std::string HttpUrl::text() const { return "http://" + authority() + target; }

std::optional<HttpUrl> parse_http_url(std::string_view text) {
  text = trim(text);
  constexpr std::string_view scheme = "http://";
  if (!istarts_with(text, scheme)) return std::nullopt;
  auto rest = text.substr(scheme.size());
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto path_at = rest.find_first_of("/?");
  const auto authority = rest.substr(0, path_at);
  std::string target = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  if (target.starts_with('?')) target.insert(0, "/");
  // Any userinfo ("user@host") makes the URL invalid.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host_text;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host_text = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    host_text = authority.substr(0, colon);
    // Without a colon the port stays at the default 80 set below.
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  boost::system::error_code ec;
  const auto host = boost::asio::ip::make_address(std::string(host_text), ec);
  if (ec) return std::nullopt;
  if (authority.starts_with('[') != host.is_v6()) return std::nullopt;
  std::uint16_t port = 80;
  if (!port_text.empty()) {
    const auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (perr != std::errc() || end != port_text.data() + port_text.size() || port == 0) return std::nullopt;
  }
  return HttpUrl{.host = host, .port = port, .target = std::move(target)};
}

std::string ssdp_search_request() {
  // MX 1 asks devices to answer within one second of the search.
  return fmt::format(
      "M-SEARCH * HTTP/1.1\r\n"
      "HOST: {}:{}\r\n"
      "ST: {}\r\n"
      "MAN: \"ssdp:discover\"\r\n"
      "MX: 1\r\n"
      "\r\n",
      kSsdpAddress, kSsdpPort, kIgdDeviceType);
}

// The first line must be an HTTP/1.x status line with code 200; headers are then read up to the
// first blank line, and the last non-empty LOCATION wins.
std::optional<std::string> ssdp_location(std::string_view response) {
  std::optional<std::string> location;
  bool first = true;
  while (!response.empty()) {
    const auto eol = response.find('\n');
    const auto line = trim(response.substr(0, eol));
    response = eol == std::string_view::npos ? std::string_view{} : response.substr(eol + 1);
    if (first) {
      // "HTTP/1.1 200 OK"
      if (!istarts_with(line, "HTTP/1.")) return std::nullopt;
      const auto space = line.find(' ');
      // In "HTTP/1.1 200 OK" the text after the first space starts with "200".
      if (space == std::string_view::npos || trim(line.substr(space + 1)).substr(0, 3) != "200") return std::nullopt;
      first = false;
      continue;
    }
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (iequals(trim(line.substr(0, colon)), "location")) {
      const auto value = trim(line.substr(colon + 1));
      if (!value.empty()) location = std::string(value);
    }
  }
  return location;
}

std::optional<ServiceInfo> parse_root_description(std::string_view xml, const std::string& description_url) {
  if (xml.size() > kMaxXml) return std::nullopt;
  // Zeroing leaves unused service types as empty C strings, which is_wan_ip_connection rejects.
  auto data = std::make_unique<IGDdatas>();
  std::memset(data.get(), 0, sizeof(IGDdatas));
  parserootdesc(xml.data(), static_cast<int>(xml.size()), data.get());
  if (!is_wan_ip_connection(data->first.servicetype)) {
    // The first WAN connection service may be a PPP one; the second slot
    // holds the next.
    if (!is_wan_ip_connection(data->second.servicetype)) return std::nullopt;
    // GetUPNPUrls reads the first slot, so the second service is moved there.
    data->first = data->second;
  }
  UPNPUrls urls{};
  // Relative control and description URLs are resolved against description_url.
  GetUPNPUrls(&urls, data.get(), description_url.c_str(), 0);
  std::optional<ServiceInfo> info;
  if (urls.controlURL != nullptr && urls.ipcondescURL != nullptr) {
    info = ServiceInfo{
        .service_type = data->first.servicetype,
        .control_url = urls.controlURL,
        .scpd_url = urls.ipcondescURL,
    };
  }
  // The URLs were already copied into std::string, so freeing them here is needed on both paths.
  FreeUPNPUrls(&urls);
  return info;
}

bool scpd_lists_action(std::string_view xml, std::string_view name) {
  const NameValues values(xml);
  for (const NameValue* nv = values.data.l_head; nv != nullptr; nv = nv->l_next) {
    // Matches any element called "name" whose trimmed text equals the action exactly, with case
    // significant.
    if (std::string_view(nv->name) == "name" && trim(std::string_view(nv->value)) == name) return true;
  }
  return false;
}

std::string soap_request_body(std::string_view action, std::string_view service_type, const SoapArgs& args) {
  std::string body = fmt::format(
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
      "<s:Body><u:{} xmlns:u=\"{}\">",
      action, xml_escape(service_type));
  for (const auto& [name, value] : args) {
    // Only the values and the service type are escaped; action and argument names are written as
    // given.
    body += fmt::format("<{}>{}</{}>", name, xml_escape(value), name);
  }
  body += fmt::format("</u:{}></s:Body></s:Envelope>\r\n", action);
  return body;
}

std::optional<std::string> soap_value(std::string_view xml, std::string_view name) {
  NameValues values(xml);
  const std::string key(name);
  // Looks up the element name only, not its namespace.
  const char* value = GetValueFromNameValueList(&values.data, key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(trim(value));
}

std::optional<int> soap_error_code(std::string_view xml) {
  const auto text = soap_value(xml, "errorCode");
  if (!text) return std::nullopt;
  int code = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), code);
  // A value that is not a whole decimal int yields nothing, and soap_call then reports the HTTP
  // status instead.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return code;
}

}  // namespace velto::rtc::net::upnp
