#pragma once
// The host's network interfaces and their addresses, as the ICE agent needs
// them to gather host candidates. Behind an interface so tests can hand the
// agent a table of their own.

#include <memory>
#include <string>
#include <vector>

#include "webrtc/net/endpoint.hpp"

namespace velto::webrtc::net {

struct NetworkInterface {
  std::string name;  // the adapter name the filters see
  IpAddress address;
  friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};

class InterfaceSource {
 public:
  virtual ~InterfaceSource() = default;
  // Every address of every interface that is up, in the system's order.
  // Called on the engine thread; it asks the kernel and does not wait for
  // the network.
  virtual std::vector<NetworkInterface> list() = 0;
};

// The system's interfaces (getifaddrs).
std::shared_ptr<InterfaceSource> system_interfaces();

// A fixed table.
class StaticInterfaces final : public InterfaceSource {
 public:
  explicit StaticInterfaces(std::vector<NetworkInterface> table) : table_(std::move(table)) {}
  std::vector<NetworkInterface> list() override { return table_; }

 private:
  std::vector<NetworkInterface> table_;
};

}  // namespace velto::webrtc::net
