#pragma once
// coturn as a plain STUN server on loopback addresses, for tests that need
// real Binding answers without any network.

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace velto::test {

class Coturn {
 public:
  // Listens on each of `addresses` (loopback ones, such as 127.0.0.2) on one
  // port that was free; returns once every address answers a Binding request.
  // Throws when it does not start.
  explicit Coturn(std::vector<std::string> addresses);
  unsigned short port() const { return port_; }
  // "stun:{address}:{port}"
  std::string url(const std::string& address) const;

 private:
  TempDir dir_{"velto-coturn"};
  unsigned short port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// Whether a STUN server at address:port answers a Binding request from
// 127.0.0.1, asking again every 100 ms for up to `attempts` times (a server
// takes a moment to open its port after starting).
bool stun_answers(const std::string& address, unsigned short port, int attempts = 100);

}  // namespace velto::test
