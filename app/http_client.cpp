/*
 * Wraps the curl easy interface in three blocking calls that each make their own handle. perform
 * sets the shared options (time limit, protocols, redirects, user agent, trust roots) and runs the
 * exchange. The write callback on_body counts every body piece against max_body, passes it to the
 * caller's sink and records in the Transfer why it refused one. perform then turns the curl code,
 * the response status and that recorded reason into one error text, or returns the status.
 */
#include "app/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace velto::app {

namespace {

constexpr long kBufferSize = 8192;

void global_init() {
  static std::once_flag once;
  // call_once runs the library's global setup a single time, even when several threads make
  // handles at once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Shared with on_body through the write-data pointer; with a null sink the body is only counted
// and then dropped.
struct Transfer {
  const BodySink* sink = nullptr;
  std::size_t max_body = 0;
  std::size_t received = 0;
  std::optional<std::string> failure{};  // why the body was refused
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const auto n = size * count;
  // The test compares against the room that is left, so received + n cannot overflow. With
  // max_body 10 and 6 bytes received, a 5-byte piece is refused. Returning 0 makes the library
  // abort the transfer.
  if (n > t.max_body - t.received) {
    t.failure = fmt::format("response body is larger than {} bytes", t.max_body);
    return 0;
  }
  t.received += n;
  if (!t.sink) return n;
  try {
    if (auto r = (*t.sink)(std::span(reinterpret_cast<const std::uint8_t*>(data), n)); !r) {
      t.failure = std::move(r.error());
      return 0;
    }
  } catch (...) {
    // Nothing may unwind through the library's callback.
    t.failure = "body sink failed";
    return 0;
  }
  return n;
}

std::string status_reason(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

// A status with no known reason gets none: 404 gives "HTTP status 404 Not Found for url (…)", 418
// gives "HTTP status 418 for url (…)".
std::string status_error(std::string_view url, long status) {
  const auto reason = status_reason(status);
  if (reason.empty()) return fmt::format("HTTP status {} for url ({})", status, url);
  return fmt::format("HTTP status {} {} for url ({})", status, reason, url);
}

// Runs one prepared exchange; the status on success.
std::expected<long, std::string> perform(CURL* curl, std::string_view url, const HttpOptions& options,
                                         Transfer& transfer) {
  // The error buffer and the URL and CA strings are locals that live until curl_easy_perform
  // returns. The std::string copies add the terminating null that a string_view lacks.
  char error[CURL_ERROR_SIZE] = {};
  const std::string u(url);
  curl_easy_setopt(curl, CURLOPT_URL, u.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // The first request may use plain http, but any redirect must go to https, and at most five
  // redirects are followed.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Velto/" VELTO_VERSION);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  std::string ca;
  if (options.ca_file) {
    ca = options.ca_file->string();
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  }
  const auto code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // A status of 400 or more is reported first, ahead of a refused body or a transport error. The
  // second test catches such a status when curl still returned CURLE_OK.
  if (code == CURLE_HTTP_RETURNED_ERROR || (code == CURLE_OK && status >= 400)) {
    return std::unexpected(status_error(url, status));
  }
  if (transfer.failure) return std::unexpected(fmt::format("reading body from {}: {}", url, *transfer.failure));
  if (code != CURLE_OK) {
    const std::string_view detail = error[0] ? std::string_view(error) : curl_easy_strerror(code);
    return std::unexpected(fmt::format("error sending request for url ({}): {}", url, detail));
  }
  return status;
}

std::unique_ptr<CURL, EasyDeleter> new_easy() {
  global_init();
  return std::unique_ptr<CURL, EasyDeleter>(curl_easy_init());
}

}  // namespace

std::expected<void, std::string> http_get_to(std::string_view url, const HttpOptions& options, const BodySink& sink) {
  auto curl = new_easy();
  if (!curl) return std::unexpected(fmt::format("error sending request for url ({}): no client", url));
  Transfer transfer{&sink, options.max_body};
  if (auto r = perform(curl.get(), url, options, transfer); !r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<std::string, std::string> http_get(std::string_view url, const HttpOptions& options) {
  std::string body;
  const BodySink sink = [&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  };
  if (auto r = http_get_to(url, options, sink); !r) return std::unexpected(std::move(r.error()));
  return body;
}

std::expected<long, std::string> http_put(std::string_view url,
                                          const std::vector<std::pair<std::string, std::string>>& headers,
                                          std::span<const std::uint8_t> body, const HttpOptions& options) {
  auto curl = new_easy();
  if (!curl) return std::unexpected(fmt::format("error sending request for url ({}): no client", url));
  // Headers go in as "name: value" in the given order. The unique_ptr keeps the list alive through
  // perform, because the library reads it during the transfer.
  std::unique_ptr<curl_slist, ListDeleter> list;
  for (const auto& [name, value] : headers) {
    list.reset(curl_slist_append(list.release(), fmt::format("{}: {}", name, value).c_str()));
  }
  // The body goes at once: no "Expect: 100-continue" round trip.
  list.reset(curl_slist_append(list.release(), "Expect:"));
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, "PUT");
  // A static byte gives a pointer that is never null even for an empty body, and size zero means
  // nothing is sent. The library does not copy POSTFIELDS, so `body` must stay valid through
  // perform, which it does inside this call.
  static const char empty = 0;
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.empty() ? &empty : reinterpret_cast<const char*>(body.data()));
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list.get());
  Transfer transfer{nullptr, options.max_body};
  return perform(curl.get(), url, options, transfer);
}

}  // namespace velto::app
