#pragma once
// A blocking HTTP(S) client for the shell's few requests: one exchange per
// call, an overall time limit, the system's trust roots. Every failure is a
// text that names the address; a status of 400 or more is a failure that
// names the status too.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::app {

struct HttpOptions {
  std::chrono::milliseconds timeout;  // connection, request and answer together
  // Extra trust roots (a test's authority); none for the system's alone.
  std::optional<std::filesystem::path> ca_file{};
  std::size_t max_body = std::numeric_limits<std::size_t>::max();
};

// Takes one piece of a body as it arrives; an error text stops the transfer
// and becomes the call's result.
using BodySink = std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)>;

// GET: the whole body (at most max_body bytes).
std::expected<std::string, std::string> http_get(std::string_view url, const HttpOptions& options);
// GET, handing the body to `sink` in pieces of at most 8,192 bytes.
std::expected<void, std::string> http_get_to(std::string_view url, const HttpOptions& options, const BodySink& sink);

// PUT with the headers in the given order; the answer's status (below 400).
std::expected<long, std::string> http_put(std::string_view url,
                                          const std::vector<std::pair<std::string, std::string>>& headers,
                                          std::span<const std::uint8_t> body, const HttpOptions& options);

}  // namespace velto::app
