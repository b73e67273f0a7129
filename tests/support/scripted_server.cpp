/*
 * Serves HTTP on loopback by looking each request up in a list of routes and playing back the next
 * answer queued there. Tests add answers with script or json while the server is already running,
 * and read the recorded requests afterwards. Both sides share the routes and the record, so one
 * mutex guards them. handle holds it only while recording and choosing, then sends the answer
 * without it.
 */
#include "support/scripted_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <optional>

namespace netdrift::testing {

struct ScriptedServer::Route {
  std::string method, path;
  std::deque<ScriptedAnswer> answers;
};

ScriptedServer::ScriptedServer()
    : server_(
          std::make_unique<httpd::Server>([this](httpd::Request& req, httpd::ResponseWriter& w) { handle(req, w); })) {
  // A constructor cannot return an error, so a failed start is recorded as a failure of the
  // running test, which then goes on.
  if (auto st = server_->start("127.0.0.1:0"); !st) ADD_FAILURE() << "scripted server: " << st.error().message();
}

ScriptedServer::~ScriptedServer() {
  // Stop at once: handlers sleeping on a scripted delay end with their request's context.
  server_->close();
  server_.reset();
}

std::string ScriptedServer::baseURL() const { return fmt::format("http://127.0.0.1:{}", server_->port()); }

void ScriptedServer::script(const std::string& method, const std::string& path, std::vector<ScriptedAnswer> answers) {
  std::lock_guard lk(mu_);
  Route* route = nullptr;
  for (auto& r : routes_)
    if (r->method == method && r->path == path) route = r.get();
  if (!route) {
    routes_.push_back(std::make_unique<Route>());
    route = routes_.back().get();
    route->method = method;
    route->path = path;
  }
  // Scripting a route again extends its queue. If A is the last answer and repeating, adding B
  // gives A once more and then B from there on.
  for (auto& a : answers) route->answers.push_back(std::move(a));
}

void ScriptedServer::json(const std::string& method, const std::string& path, const std::string& body, int status) {
  ScriptedAnswer a;
  a.status = status;
  a.body = body;
  a.headers = {{"Content-Type", "application/json"}};
  script(method, path, {std::move(a)});
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::lock_guard lk(mu_);
  // Returns a copy, so a test can go through it while further requests arrive.
  return requests_;
}

std::vector<RecordedRequest> ScriptedServer::requestsTo(const std::string& path) const {
  std::lock_guard lk(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

void ScriptedServer::clearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

void ScriptedServer::handle(httpd::Request& req, httpd::ResponseWriter& w) {
  std::optional<ScriptedAnswer> answer;
  {
    // Recording comes before the lookup, so requests that end in a 404 are recorded too. The lock
    // ends before any delay or handler runs, so a handler may call script or requests itself.
    std::lock_guard lk(mu_);
    requests_.push_back(RecordedRequest{req.method, req.path, req.rawQuery, req.body, req.query, req.headers,
                                        std::chrono::steady_clock::now(), req.target, req.remoteAddr});
    for (auto& r : routes_) {
      if (r->method != req.method || r->path != req.path || r->answers.empty()) continue;
      // With 503 and 200 queued, the first call takes 503 out of the queue; the second and later
      // calls copy 200 and leave it there.
      if (r->answers.size() > 1) {
        answer = std::move(r->answers.front());
        r->answers.pop_front();
      } else {
        answer = r->answers.front();
      }
      break;
    }
  }
  if (!answer) {
    httpd::sendText(w, 404, "text/plain; charset=utf-8", "404 page not found\n");
    return;
  }
  // The delay comes first, so it also holds back dropped connections and answers made by a
  // handler. When the request's context ends during the sleep, nothing is written.
  if (answer->delay.count() > 0 && !base::sleepContext(req.ctx, answer->delay)) return;
  if (answer->dropConnection) {
    w.abort();
    return;
  }
  if (answer->handler) {
    answer->handler(req, w);
    return;
  }
  for (auto& [name, value] : answer->headers) w.headers().emplace_back(name, value);
  if (!w.headers().empty() && !httpd::headerValue(w.headers(), "Content-Length").empty()) {
    // A scripted Content-Length is sent as given, so that a script can promise more bytes
    // than it sends (a body cut short).
    w.writeHeader(answer->status);
    (void)w.write(answer->body);
    return;
  }
  std::string contentType = httpd::headerValue(w.headers(), "Content-Type");
  if (contentType.empty()) {
    // Only the first byte is looked at: a body that starts with a space goes out as plain text
    // unless the script names a type.
    bool looksJSON = !answer->body.empty() && (answer->body[0] == '{' || answer->body[0] == '[');
    contentType = looksJSON ? "application/json" : "text/plain; charset=utf-8";
  }
  httpd::sendText(w, answer->status, contentType, answer->body);
}

}  // namespace netdrift::testing
