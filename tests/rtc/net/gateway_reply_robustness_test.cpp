// The parsers of router answers take any bytes: the fuzz target's seeds and
// a few thousand mutations of them go through every parser here.

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "rtc/net/natpmp/wire.hpp"
#include "rtc/net/upnp/messages.hpp"
#include "tests/support/temp_dir.hpp"

namespace velto::rtc::net {
namespace {

// Every parser gets the same bytes, and results that parse are fed on into parse_http_url, so
// their outputs are exercised as well. Return values are discarded because only crashes or
// exceptions count as failures.
void parse_everything(const std::string& bytes) {
  const auto location = upnp::ssdp_location(bytes);
  if (location) (void)upnp::parse_http_url(*location);
  (void)upnp::parse_http_url(bytes);
  if (const auto service = upnp::parse_root_description(bytes, "http://192.168.1.1:5000/rootDesc.xml")) {
    (void)upnp::parse_http_url(service->control_url);
  }
  (void)upnp::scpd_lists_action(bytes, "AddAnyPortMapping");
  (void)upnp::soap_value(bytes, "NewExternalIPAddress");
  (void)upnp::soap_error_code(bytes);
  (void)natpmp::parse_response(
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
}

TEST(GatewayReplies, AnyBytesParseWithoutHarm) {
  std::vector<std::string> seeds;
  for (const auto& entry :
       std::filesystem::directory_iterator(test::source_dir() / "tests/fixtures/fuzz/gateway_reply")) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    // A zero-length seed file would make substr(1) throw out_of_range.
    seeds.push_back(out.str().substr(1));  // the first byte only picks the parser in the fuzz target
  }
  ASSERT_GE(seeds.size(), 8u);
  // The fixed seed makes every run apply the same mutations, so a failure can be replayed.
  std::mt19937 rng(20240601);
  for (const auto& seed : seeds) parse_everything(seed);
  for (int i = 0; i < 3000; ++i) {
    auto bytes = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 8);
    // The empty check also keeps rng() % bytes.size() from dividing by zero.
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      const auto at = rng() % bytes.size();
      switch (rng() % 4) {
        case 0: bytes[at] = static_cast<char>(rng()); break;
        // std::string::erase clamps a count past the end, so this may simply cut the tail.
        case 1: bytes.erase(at, 1 + rng() % 64); break;
        case 2: bytes.insert(at, std::string(1 + rng() % 300, static_cast<char>(rng()))); break;
        // Truncates at a random point, which produces messages cut mid-field.
        default: bytes.resize(at); break;
      }
    }
    parse_everything(bytes);
  }
}

}  // namespace
}  // namespace velto::rtc::net
