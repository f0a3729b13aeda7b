#pragma once
// A home router whose answers a test writes itself, for the faults a real
// one cannot be made to show: it answers the SSDP search and serves a
// WANIPConnection:1 description like a real gateway, then hands every SOAP
// action and NAT-PMP request to the test's script, which may answer, refuse,
// or accept and never answer. Its sockets live in the router namespace of a
// RouterNet; it serves them on a thread of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velto::test {

struct SoapCall {
  std::string action{};  // from the SOAPAction header, such as "AddPortMapping"
  std::string body{};
};

struct SoapAnswer {
  bool silent = false;  // keep the connection open and never answer
  unsigned status = 200;
  std::string body{};

  // A success answer with the given result arguments.
  static SoapAnswer ok(const std::string& action, const std::vector<std::pair<std::string, std::string>>& args = {});
  // A UPnP error, as routers send it with status 500.
  static SoapAnswer fault(int code, const std::string& description);
  static SoapAnswer never() { return {.silent = true}; }
};

struct ScriptedGatewayOptions {
  bool list_add_any = true;         // the service description lists AddAnyPortMapping
  bool answer_descriptions = true;  // false: description requests are accepted and never answered
  // Answers each SOAP action; unset: every action is accepted and never answered.
  std::function<SoapAnswer(const SoapCall&)> on_soap;
  // Answers each NAT-PMP datagram, or stays silent with none; unset: always silent.
  std::function<std::optional<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)> on_natpmp;
};

class ScriptedGateway {
 public:
  static constexpr const char* kServiceType = "urn:schemas-upnp-org:service:WANIPConnection:1";

  ScriptedGateway(const std::string& router_ns, ScriptedGatewayOptions options);
  ~ScriptedGateway();
  ScriptedGateway(const ScriptedGateway&) = delete;
  ScriptedGateway& operator=(const ScriptedGateway&) = delete;

  std::vector<SoapCall> soap_calls() const;
  int ssdp_searches() const;
  std::vector<std::vector<std::uint8_t>> natpmp_requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::test
