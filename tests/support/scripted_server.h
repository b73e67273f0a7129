// A loopback HTTP server for tests that answers from a script and records every request.
// Each route (method and path) has a queue of scripted answers, used in order; the last one
// repeats once the queue is down to it. Unscripted routes answer 404.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "httpd/server.h"

namespace netdrift::testing {

struct ScriptedAnswer {
  int status = 200;
  std::string body;
  httpd::Headers headers;              // added to the answer
  std::chrono::milliseconds delay{0};  // before the answer is sent
  bool dropConnection = false;         // close the connection without answering
  // When set, produces the answer instead of the fields above.
  std::function<void(httpd::Request&, httpd::ResponseWriter&)> handler;
};

// An answer of `status` with `body` and `headers`. Built field by field: designated initializers
// that leave fields out warn with -Wextra on GCC 12.
inline ScriptedAnswer answer(int status, std::string body, httpd::Headers headers = {}) {
  ScriptedAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}

// An answer that `handler` writes itself.
inline ScriptedAnswer handled(std::function<void(httpd::Request&, httpd::ResponseWriter&)> handler) {
  ScriptedAnswer a;
  a.handler = std::move(handler);
  return a;
}

struct RecordedRequest {
  std::string method, path, rawQuery, body;
  base::Values query;
  httpd::Headers headers;
  std::chrono::steady_clock::time_point at;
  std::string target;      // the request target as sent, before any decoding
  std::string remoteAddr;  // "ip:port" of the client: one per connection
  std::string header(std::string_view name) const { return httpd::headerValue(headers, name); }
};

class ScriptedServer {
 public:
  ScriptedServer();  // listens on 127.0.0.1 on a free port at once
  ~ScriptedServer();

  std::string baseURL() const;  // "http://127.0.0.1:PORT"

  // Appends answers for `method` `path` (path without query).
  void script(const std::string& method, const std::string& path, std::vector<ScriptedAnswer> answers);
  // Shorthand: one JSON answer with status 200.
  void json(const std::string& method, const std::string& path, const std::string& body, int status = 200);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsTo(const std::string& path) const;
  void clearRequests();

 private:
  struct Route;
  void handle(httpd::Request& req, httpd::ResponseWriter& w);
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<RecordedRequest> requests_;
  std::unique_ptr<httpd::Server> server_;
};

}  // namespace netdrift::testing
