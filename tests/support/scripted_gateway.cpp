/*
 * Runs a fake home gateway on one io_context served by its own thread. The constructor binds three
 * sockets and spawns one coroutine for each, and the HTTP accept loop spawns one more coroutine
 * for each connection. M-SEARCH datagrams are counted and answered with a LOCATION that points at
 * the HTTP port. Description requests are answered from fixed XML. SOAP posts to the control path
 * and every NAT-PMP datagram are recorded under the mutex, then handed to the options' callbacks.
 * The test thread reads those records through the accessors, and the destructor posts the closing
 * of every socket onto the io thread, then joins it.
 */
#include "tests/support/scripted_gateway.hpp"

#include <array>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tests/support/netns.hpp"

namespace velto::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Completion token that yields an (error_code, ...) tuple instead of throwing. Each loop checks
// ec, so closing its socket ends it quietly.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Both paths in this description, SCPDURL and controlURL, must match the paths that
// serve_connection compares against. The service type comes from kServiceType, the same namespace
// that SoapAnswer::ok uses.
std::string root_description() {
  return fmt::format(
      "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
      "<specVersion><major>1</major><minor>0</minor></specVersion>"
      "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
      "<friendlyName>scripted</friendlyName><deviceList><device>"
      "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device>"
      "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service>"
      "<serviceType>{}</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
      "<SCPDURL>/WANIPCn.xml</SCPDURL><controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL>"
      "</service></serviceList></device></deviceList></device></deviceList></device></root>\n",
      ScriptedGateway::kServiceType);
}

// The three base actions are always listed. AddAnyPortMapping is added only when add_any is set,
// which lets a test model a gateway that lacks it.
std::string service_description(bool add_any) {
  std::string actions;
  for (const char* name : {"AddPortMapping", "DeletePortMapping", "GetExternalIPAddress"}) {
    actions += fmt::format("<action><name>{}</name></action>", name);
  }
  if (add_any) actions += "<action><name>AddAnyPortMapping</name></action>";
  return "<?xml version=\"1.0\"?>\n<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><actionList>" + actions +
         "</actionList></scpd>\n";
}

// Matches the header name without regard to case by searching a lowercased copy for "\n<name>:".
// The name must therefore already be lowercase, as both callers pass it. For "soapaction" (10
// characters), the value starts at at + 12, past the newline and the colon. It runs to the next
// '\r', or to the end if there is none. Spaces and double quotes are then trimmed from both ends.
// The result is empty when the header is absent. The request line has no newline before it, so it
// can never match.
std::string header_value(const std::string& head, const std::string& name) {
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("\n" + name + ":");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 2;
  const auto end = head.find('\r', start);
  auto value = head.substr(start, end - start);
  while (!value.empty() && (value.front() == ' ' || value.front() == '"')) value.erase(0, 1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '"')) value.pop_back();
  return value;
}

}  // namespace

// Each argument becomes <name>value</name> inside u:<action>Response. For example,
// ok("GetExternalIPAddress", {{"NewExternalIPAddress", "x"}}) yields
// <NewExternalIPAddress>x</NewExternalIPAddress>. Names and values are inserted as given, with no
// escaping.
SoapAnswer SoapAnswer::ok(const std::string& action, const std::vector<std::pair<std::string, std::string>>& args) {
  std::string values;
  for (const auto& [name, value] : args) values += fmt::format("<{0}>{1}</{0}>", name, value);
  return {
      .status = 200,
      .body = fmt::format("<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                          "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
                          "<u:{0}Response xmlns:u=\"{1}\">{2}</u:{0}Response></s:Body></s:Envelope>\n",
                          action, ScriptedGateway::kServiceType, values)};
}

// Status 500, with the code and description placed into the UPnPError detail as given.
SoapAnswer SoapAnswer::fault(int code, const std::string& description) {
  return {
      .status = 500,
      .body = fmt::format("<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                          "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
                          "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                          "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>{}</errorCode>"
                          "<errorDescription>{}</errorDescription></UPnPError></detail></s:Fault></s:Body>"
                          "</s:Envelope>\n",
                          code, description)};
}

// State shared by three parties: the constructor, the io thread that runs every coroutine, and the
// test thread that calls the accessors.
struct ScriptedGateway::Impl {
  ScriptedGatewayOptions options;
  asio::io_context ctx;
  std::optional<udp::socket> ssdp;
  std::optional<udp::socket> natpmp;
  std::optional<tcp::acceptor> http;
  // The ephemeral port picked when the acceptor binds. The SSDP reply puts it into LOCATION.
  std::uint16_t http_port = 0;
  std::thread thread;

  // Guards calls, searches and natpmp_seen, which the io thread appends to while the test thread
  // reads them.
  mutable std::mutex mutex;
  std::vector<SoapCall> calls;
  int searches = 0;
  std::vector<std::vector<std::uint8_t>> natpmp_seen;
  std::vector<std::shared_ptr<tcp::socket>> connections;  // closed at the end, answered or not

  // Replies by unicast to the sender of each M-SEARCH. Any send error is dropped by the tuple
  // token, so the loop keeps going. The loop ends only when a receive fails, which is what the
  // destructor's close causes.
  asio::awaitable<void> serve_ssdp() {
    std::array<char, 2048> buffer{};
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await ssdp->async_receive_from(asio::buffer(buffer), from, tuple);
      if (ec) co_return;
      // A position of 0 means the datagram starts with M-SEARCH. Anything else, such as a NOTIFY,
      // is neither counted nor answered.
      if (std::string_view(buffer.data(), n).find("M-SEARCH") != 0) continue;
      {
        std::lock_guard lock(mutex);
        ++searches;
      }
      const auto reply = fmt::format(
          "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
          "USN: uuid:00000000-0000-0000-0000-000000000001::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
          "EXT:\r\nSERVER: scripted/1.0 UPnP/1.1\r\nLOCATION: http://{}:{}/rootDesc.xml\r\n\r\n",
          RouterNet::kRouterLanIp, http_port);
      co_await ssdp->async_send_to(asio::buffer(reply), from, tuple);
    }
  }

  // Every datagram is recorded before the script sees it, so natpmp_requests also lists the ones
  // the script left unanswered.
  asio::awaitable<void> serve_natpmp() {
    std::array<std::uint8_t, 1100> buffer{};
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await natpmp->async_receive_from(asio::buffer(buffer), from, tuple);
      if (ec) co_return;
      const std::span<const std::uint8_t> request(buffer.data(), n);
      {
        std::lock_guard lock(mutex);
        natpmp_seen.emplace_back(request.begin(), request.end());
      }
      if (!options.on_natpmp) continue;
      if (auto answer = options.on_natpmp(request)) co_await natpmp->async_send_to(asio::buffer(*answer), from, tuple);
    }
  }

  // Each socket is stored in connections as well as held by its own coroutine, so the destructor
  // can still close connections that were answered silently.
  asio::awaitable<void> serve_http() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(ctx);
      auto [ec] = co_await http->async_accept(*socket, tuple);
      if (ec) co_return;
      connections.push_back(socket);
      asio::co_spawn(ctx, serve_connection(socket), asio::detached);
    }
  }

  // Handles exactly one request per connection. async_read_until may read past the blank line, so
  // after consume the buffer can already hold part of the body. Only the rest is read. For
  // example, with Content-Length 300 and 120 bytes already buffered, it reads exactly 180 more.
  asio::awaitable<void> serve_connection(std::shared_ptr<tcp::socket> socket) {
    asio::streambuf in;
    auto [ec, head_size] = co_await asio::async_read_until(*socket, in, "\r\n\r\n", tuple);
    if (ec) co_return;
    std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + head_size);
    in.consume(head_size);
    const auto length_text = header_value(head, "content-length");
    const std::size_t length = length_text.empty() ? 0 : std::stoul(length_text);
    if (in.size() < length) {
      auto [rec, got] = co_await asio::async_read(*socket, in, asio::transfer_exactly(length - in.size()), tuple);
      if (rec) co_return;
    }
    std::string body(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + length);
    // The text between the first and second spaces of the request line. For "POST /ctl/IPConn
    // HTTP/1.1" that is "/ctl/IPConn".
    const auto path = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);

    SoapAnswer answer;
    // This branch comes before the path checks, so with answer_descriptions off every GET goes
    // silent, even for unknown paths. The branches that follow keep the default status of 200.
    if (head.starts_with("GET ") && !options.answer_descriptions) {
      answer = SoapAnswer::never();
    } else if (head.starts_with("GET ") && path == "/rootDesc.xml") {
      answer.body = root_description();
    } else if (head.starts_with("GET ") && path == "/WANIPCn.xml") {
      answer.body = service_description(options.list_add_any);
    } else if (head.starts_with("POST ") && path == "/ctl/IPConn") {
      auto action = header_value(head, "soapaction");
      // Keeps the part after '#'. When there is no '#', npos + 1 wraps to 0 and the whole value is
      // kept.
      action = action.substr(action.find('#') + 1);
      SoapCall call{.action = action, .body = body};
      {
        std::lock_guard lock(mutex);
        // The call is recorded before the script runs, so soap_calls also includes calls that the
        // script never answers.
        calls.push_back(call);
      }
      answer = options.on_soap ? options.on_soap(call) : SoapAnswer::never();
    } else {
      // Any other method or path gets a 404, including a POST to some other URL.
      answer = {.status = 404, .body = "not found"};
    }
    // A silent answer leaves the connection open until the gateway ends.
    if (answer.silent) co_return;
    // The reason phrase is "OK" only for status 200 and "Error" for every other status.
    const auto reply = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n{}",
        answer.status, answer.status == 200 ? "OK" : "Error", answer.body.size(), answer.body);
    co_await asio::async_write(*socket, asio::buffer(reply), tuple);
    boost::system::error_code ignored;
    // Shutting down both directions after the write lets the client see the end of the reply. The
    // socket stays in connections until the destructor closes it.
    socket->shutdown(tcp::socket::shutdown_both, ignored);
  }
};

ScriptedGateway::ScriptedGateway(const std::string& router_ns, ScriptedGatewayOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  auto& s = *impl_;
  const auto lan_ip = asio::ip::make_address_v4(RouterNet::kRouterLanIp);
  // All three sockets are created and bound inside this callback, for the namespace named
  // router_ns. SSDP shares port 1900 on any address and joins the multicast group on the LAN
  // address. NAT-PMP binds 5351 and HTTP binds an ephemeral port, both on the LAN address.
  in_netns(router_ns, [&] {
    s.ssdp.emplace(s.ctx, udp::v4());
    s.ssdp->set_option(asio::socket_base::reuse_address(true));
    s.ssdp->bind({asio::ip::address_v4::any(), 1900});
    s.ssdp->set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4("239.255.255.250"), lan_ip));
    s.natpmp.emplace(s.ctx, udp::endpoint(lan_ip, 5351));
    s.http.emplace(s.ctx, tcp::endpoint(lan_ip, 0));
    s.http_port = s.http->local_endpoint().port();
  });
  // The coroutines are spawned before the thread starts, so run() has work from its first call.
  // http_port is also already set before serve_ssdp can read it.
  asio::co_spawn(s.ctx, s.serve_ssdp(), asio::detached);
  asio::co_spawn(s.ctx, s.serve_natpmp(), asio::detached);
  asio::co_spawn(s.ctx, s.serve_http(), asio::detached);
  // The lambda captures the Impl by reference. That Impl is heap-owned by impl_, so its address
  // stays fixed while the thread runs.
  s.thread = std::thread([&s] { s.ctx.run(); });
}

ScriptedGateway::~ScriptedGateway() {
  // Closing every socket ends every coroutine; run() then returns by itself.
  auto& s = *impl_;
  // The closing is posted rather than done here because the sockets and connections are otherwise
  // used only on the io thread. Closing them from the test thread would race with the coroutines.
  asio::post(s.ctx, [&s] {
    boost::system::error_code ignored;
    s.ssdp->close(ignored);
    s.natpmp->close(ignored);
    s.http->close(ignored);
    for (auto& c : s.connections) c->close(ignored);
  });
  s.thread.join();
}

// Each accessor returns a copy taken under the mutex, so the test can read while the io thread
// keeps appending.
std::vector<SoapCall> ScriptedGateway::soap_calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}

int ScriptedGateway::ssdp_searches() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->searches;
}

std::vector<std::vector<std::uint8_t>> ScriptedGateway::natpmp_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->natpmp_seen;
}

}  // namespace velto::test
