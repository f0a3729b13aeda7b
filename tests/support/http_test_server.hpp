#pragma once
// An HTTP(S) server on 127.0.0.1 for tests: each request is answered by the
// test's handler on the server's own threads, one request per connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velto::test {

struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent, names lower-cased
  std::string body;
};

struct HttpResponse {
  unsigned status = 200;
  std::string body{};
  // Waits this long before answering (a server that stalls).
  std::chrono::milliseconds delay{0};
};

struct HttpTestServerOptions {
  bool tls = false;
  std::string cert_pem{};
  std::string key_pem{};
};

class HttpTestServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  explicit HttpTestServer(Handler handler, HttpTestServerOptions options = {});
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:port" (or https).
  std::string base_url() const;
  std::vector<HttpRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::test
