/*
 * Sends API requests with the session's token, renewing it when the service refuses it. Every call
 * goes through withToken, which runs an attempt and acts on the Step it returns: a refused token
 * is renewed and the attempt repeated, `again` repeats it as it is, and anything else is final.
 * For `request` an attempt builds the URL, reads the answer, has the AnswerReader scan it for an
 * error number, and decodes only a successful one.
 */
#include "baidu/caller.h"

#include <fmt/format.h>

#include "baidu/trace.h"
#include "base/format.h"

namespace netdrift::baidu {

namespace {
constexpr size_t kAPIResponseLimit = 8 << 20;
constexpr int kAttempts = 3;

// The service's answer to a token it no longer takes (expired, revoked, or renewed elsewhere).
bool refusesToken(int errorNumber) { return errorNumber == 111 || errorNumber == -6; }
}  // namespace

Caller::Caller(base::HTTPClient& http, Session& session, const ClientOptions& options)
    : http_(http), session_(session), userAgent_(options.userAgent), retryPause_(options.retryPause) {}

// Refusals and retries draw on the same count: with three attempts, one refusal and one HTTP 500
// leave a single try. The token is read afresh each round, so a renewal takes effect on the next
// send.
base::Status Caller::withToken(const base::Context& ctx, int attempts, bool renewAfterLast,
                               const std::function<Step(const std::string& token, int attempt)>& attempt) {
  if (auto st = session_.ensureToken(ctx); !st) return st;
  for (int i = 0; i < attempts; ++i) {
    const std::string sent = session_.token();
    Step step = attempt(sent, i);
    if (refusesToken(step.errorNumber)) {
      // Without renewAfterLast the final refusal goes back as the attempt's own status; with it
      // the token is still renewed, so that a later call starts with a new one, and the loop ends
      // in the error below.
      if (i == attempts - 1 && !renewAfterLast) return step.status;
      // Of several callers refused at once only the first renews; the others find the new
      // token in force and send with it.
      if (auto st = session_.refreshRefused(ctx, sent); !st) return st;
      continue;
    }
    if (!step.again) return step.status;
  }
  return base::fail("Baidu API request failed after token refresh");
}

base::Status Caller::authorized(const base::Context& ctx, const std::function<Try(const std::string& token)>& send) {
  // Two attempts allow one renewal. If the second token is refused as well, the status from `send`
  // is returned as it stands, so `send` must put an error there.
  return withToken(ctx, 2, false, [&](const std::string& token, int) {
    Try t = send(token);
    return Step{std::move(t.status), t.errorNumber};
  });
}

base::Result<std::unique_ptr<base::HTTPResponse>> Caller::send(const base::Context& ctx, const base::HTTPRequest& req) {
  return http_.send(ctx, req);
}

base::Status Caller::request(const base::Context& ctx, const std::string& method, const std::string& endpoint,
                             const base::Values* query, const base::Values* form, const Decoder& result) {
  // Parses the answer into a document once; the error check and the caller both read it.
  class DocumentReader : public AnswerReader {
   public:
    explicit DocumentReader(const Decoder& result) : result_(result) {}
    APIError scan(std::string_view body) override {
      // A body that is not JSON gives a blank APIError here; the parse error stays in parsed_
      // until decode, and a caller without a decoder never sees it.
      parsed_ = base::parseJSON(body);
      return parsed_ ? APIError::fromJSON(*parsed_, body) : APIError{};
    }
    base::Status decode() override {
      if (!result_) return {};
      if (!parsed_) return base::fail(base::describedJSONError("服务的回答", parsed_.error()));
      return result_(*parsed_);
    }

   private:
    const Decoder& result_;
    base::Result<base::JSON> parsed_ = base::JSON();
  } reader(result);
  return request(ctx, method, endpoint, query, form, reader);
}

base::Status Caller::request(const base::Context& ctx, const std::string& method, const std::string& endpoint,
                             const base::Values* query, const base::Values* form, AnswerReader& reader) {
  auto pauseThenAgain = [&](int attempt, std::string_view failure) -> Step {
    const auto pause = retryPause_(attempt);
    traceRetry(callName(method, endpoint, query), attempt, failure, pause);
    // A context that ends during the pause yields a Step without `again`, which stops the loop
    // with that error.
    if (auto st = base::sleepContext(ctx, pause); !st) return Step{st};
    return Step{{}, 0, true};
  };
  return withToken(ctx, kAttempts, true, [&](const std::string& token, int attempt) -> Step {
    const bool last = attempt == kAttempts - 1;
    // Built anew for each attempt because the token may have changed; it replaces any access_token
    // the caller's query holds.
    base::Values values = query ? *query : base::Values{};
    values["access_token"] = {token};

    base::HTTPRequest req;
    req.method = method;
    req.url = endpoint + "?" + base::encodeValues(values);
    req.headers.emplace_back("User-Agent", userAgent_);
    if (form) {
      req.bodyData = base::encodeValues(*form);
      req.bodyLength = static_cast<std::int64_t>(req.bodyData.size());
      req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    }

    auto resp = http_.send(ctx, req);
    if (!resp) {
      if (last) return Step{base::fail(base::wrap("Baidu API request", resp.error()))};
      return pauseThenAgain(attempt, resp.error().message());
    }
    auto body = readAnswer(**resp, kAPIResponseLimit);
    (*resp)->close();
    if (!body) {
      // A body that broke off or stalled is retried like a failed send when asking again
      // changes nothing at the service; a POST may already have taken effect.
      if (last || method != "GET" || ctx.done())
        return Step{base::fail(base::wrap("read Baidu API response", body.error()))};
      return pauseThenAgain(attempt, "read Baidu API response: " + body.error().message());
    }

    // Scanned before the HTTP status is looked at, so a token refused under a 4xx or 5xx status
    // leads to a renewal, not to a plain retry or a failure.
    APIError apiErr = reader.scan(*body);
    const int code = apiErr.effectiveErrno();
    // The status here is a success, and withToken never returns it only because this call passes
    // renewAfterLast as true.
    if (refusesToken(code)) return Step{{}, code};
    const int status = (*resp)->status();
    // On the last attempt these statuses fall through to the error at the end, which carries the
    // status line and the body.
    if ((status == 429 || status >= 500) && !last) return pauseThenAgain(attempt, "HTTP " + (*resp)->statusLine());
    if (status >= 200 && status <= 299) {
      if (code != 0) return Step{base::fail(session_.redacted(apiErr).toError())};
      // A blank body with a 2xx status is a success and is not decoded.
      if (!base::trimSpace(*body).empty()) {
        if (auto st = reader.decode(); !st)
          return Step{base::fail(base::wrap("decode Baidu API response", st.error()))};
      }
      // Reached only once decoding has succeeded or was not needed. The body is moved out, so this
      // must remain its last use.
      reader.keep(std::move(*body));
      return Step{};
    }
    return Step{base::fail(
        fmt::format("Baidu API HTTP {}: {}", (*resp)->statusLine(), session_.outsideText(base::trimSpace(*body))))};
  });
}

}  // namespace netdrift::baidu
