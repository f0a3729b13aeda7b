#pragma once
// A plain receive-only answer to one of our offers, as a browser would write
// it, for tests and benchmarks that play the viewer with the stack's layers.

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "webrtc/ice/agent.hpp"
#include "webrtc/rtp/codec.hpp"

namespace velto::webrtc::test {

// The lines of an offer that an answer needs.
struct OfferSummary {
  struct Section {
    std::string kind;
    std::string mid;
    std::vector<std::string> payload_types;
    std::map<std::string, std::vector<std::string>> lines;  // pt → its rtpmap/rtcp-fb/fmtp lines
    std::optional<std::string> twcc_id;
  };
  std::string ufrag;
  std::string pwd;
  std::string fingerprint;  // "AB:CD:…"
  std::vector<Section> sections;

  static std::string session_id(const std::string& sdp) {
    const auto at = sdp.find("o=- ") + 4;
    return sdp.substr(at, sdp.find(' ', at) - at);
  }

  static OfferSummary parse(const std::string& sdp) {
    OfferSummary out;
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto value = [&](std::string_view prefix) { return line.substr(prefix.size()); };
      if (line.starts_with("m=")) {
        Section s;
        std::istringstream fields(value("m="));
        std::string port, proto, pt;
        fields >> s.kind >> port >> proto;
        while (fields >> pt) s.payload_types.push_back(pt);
        out.sections.push_back(std::move(s));
      } else if (line.starts_with("a=ice-ufrag:")) {
        out.ufrag = value("a=ice-ufrag:");
      } else if (line.starts_with("a=ice-pwd:")) {
        out.pwd = value("a=ice-pwd:");
      } else if (line.starts_with("a=fingerprint:sha-256 ")) {
        out.fingerprint = value("a=fingerprint:sha-256 ");
      } else if (out.sections.empty()) {
        continue;
      } else if (line.starts_with("a=mid:")) {
        out.sections.back().mid = value("a=mid:");
      } else if (line.starts_with("a=extmap:") && line.find(rtp::kTransportWideCcUri) != std::string::npos) {
        const auto rest = value("a=extmap:");
        out.sections.back().twcc_id = rest.substr(0, rest.find(' '));
      } else {
        for (std::string_view attr : {"a=rtpmap:", "a=rtcp-fb:", "a=fmtp:"}) {
          if (!line.starts_with(attr)) continue;
          const auto rest = value(attr);
          out.sections.back().lines[rest.substr(0, rest.find(' '))].push_back(line);
        }
      }
    }
    return out;
  }
};

struct AnswerOptions {
  bool twcc = true;
  // The payload type to accept per mid; the offer's first one otherwise.
  std::map<std::string, std::string> payload_types;
  // A fingerprint to announce instead of the viewer's real one.
  std::optional<std::string> fingerprint;
  // Credentials to announce instead of the viewer's own.
  std::optional<ice::IceCredentials> credentials;
};

// Accepts every section with its chosen payload type, a=setup:active.
inline std::string write_test_answer(const OfferSummary& offer, const ice::IceCredentials& creds,
                                     const std::string& fingerprint, const AnswerOptions& options = {}) {
  std::string mids;
  for (const auto& s : offer.sections) mids += " " + s.mid;
  std::string out = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  out += "a=group:BUNDLE" + mids + "\r\n";
  for (const auto& s : offer.sections) {
    auto it = options.payload_types.find(s.mid);
    const auto pt = it != options.payload_types.end() ? it->second : s.payload_types.front();
    out += fmt::format("m={} 9 UDP/TLS/RTP/SAVPF {}\r\nc=IN IP4 0.0.0.0\r\n", s.kind, pt);
    out += fmt::format("a=ice-ufrag:{}\r\na=ice-pwd:{}\r\na=fingerprint:{}\r\na=setup:active\r\n", creds.ufrag,
                       creds.pwd, fingerprint);
    out += fmt::format("a=mid:{}\r\n", s.mid);
    if (options.twcc && s.twcc_id) out += fmt::format("a=extmap:{} {}\r\n", *s.twcc_id, rtp::kTransportWideCcUri);
    out += "a=recvonly\r\na=rtcp-mux\r\n";
    if (auto lines = s.lines.find(pt); lines != s.lines.end()) {
      for (const auto& l : lines->second) out += l + "\r\n";
    }
  }
  return out;
}

}  // namespace velto::webrtc::test
