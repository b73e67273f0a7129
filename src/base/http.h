// The process's one HTTP client, over libcurl, shared by all threads. Connections are reused
// across threads, redirects are followed (up to 10), proxies come from the environment and TLS
// is verified against the system's roots. Response bodies are pull streams so that callers copy
// with bounded memory; request bodies stream from a reader of an exact length. A request ends
// within about 100 ms of its context ending, and fails when it cannot connect or stalls (see
// Limits), but a transfer that keeps moving has no time limit. Transport error texts never
// carry a query string.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/url.h"

namespace netdrift::base {

// The most memory one response being received holds of its own, beside the caller's buffer:
// libcurl's receive buffer and the part of a callback that waits for the next read.
inline constexpr std::int64_t kResponseBufferBytes = 2 * 128 * 1024;

// Fills `buf` with up to `size` bytes of the request body; returns the count (0 only at the end).
using BodyReader = std::function<Result<size_t>(char* buf, size_t size)>;

struct HTTPRequest {
  std::string method = "GET";
  std::string url;  // absolute, with the query string
  std::vector<std::pair<std::string, std::string>> headers;
  // A body of exactly `bodyLength` bytes, from `body` (streamed) or `bodyData` (in memory).
  BodyReader body;
  std::string bodyData;
  std::int64_t bodyLength = -1;  // -1: no body (bodyData's size is used when it is set)
  // false: a redirect is the answer itself, its target in redirectURL().
  bool followRedirects = true;
};

class HTTPResponse {
 public:
  virtual ~HTTPResponse() = default;
  int status() const { return status_; }
  // The status line without the protocol, as "503 Service Unavailable".
  const std::string& statusLine() const { return statusLine_; }
  // The last value of a header (name compared without regard to case), or "".
  std::string header(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // The URL of the final answer after redirects.
  const std::string& effectiveURL() const { return effectiveURL_; }
  // Where a redirect that was not followed leads, as an absolute URL; "" for other answers.
  const std::string& redirectURL() const { return redirectURL_; }

  // Reads up to `size` bytes of the body; 0 means the end. A transfer failure or the context's
  // end is an error (the context's error wrapped like other transport errors).
  virtual Result<size_t> read(char* buf, size_t size) = 0;
  // Reads the rest of the body, at most `limit` bytes (more is left unread).
  Result<std::string> readAll(size_t limit);
  // Ends the transfer early; reading afterwards returns 0. Safe to call more than once.
  virtual void close() = 0;

 protected:
  int status_ = 0;
  std::string statusLine_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string effectiveURL_;
  std::string redirectURL_;
};

class HTTPClient {
 public:
  // The process-wide client.
  static HTTPClient& shared();

  // Sends the request and returns once the answer's status and headers have arrived (after
  // redirects). `userAgent` empty sends the client's own default agent.
  Result<std::unique_ptr<HTTPResponse>> send(const Context& ctx, const HTTPRequest& request);

  // The client's own User-Agent, sent when a request sets none.
  static const char* defaultUserAgent();

  // A connection not made within `connect`, or a transfer that moves no byte either way for
  // `stall` while its caller waits on it (sending, awaiting the answer, reading the body), fails
  // like any other transport failure. Zero sets no limit of the client's own.
  struct Limits {
    std::chrono::milliseconds connect{30000};
    std::chrono::milliseconds stall{60000};
  };
  // Process-wide; requests that start afterwards use the new limits.
  void setLimits(Limits limits);
  Limits limits() const;

  struct Impl;

 private:
  HTTPClient();
  std::unique_ptr<Impl> impl_;
};

}  // namespace netdrift::base
