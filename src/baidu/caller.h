// The one call path to the service: every request goes out through here with the token in
// force, and a refused token (service error 111 or -6) is renewed here and nowhere else.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "baidu/options.h"
#include "baidu/session.h"
#include "baidu/types.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/http.h"
#include "base/json.h"

namespace netdrift::baidu {

// Decodes a successful JSON answer into the caller's record.
using Decoder = std::function<base::Status(const base::JSON&)>;

// Reads an answer body in two steps: `scan` is called for every answer and yields the error
// fields at its top; `decode` is called only for a successful answer (2xx, error number 0,
// a body that is not empty) and fills the caller's record or reports why it cannot.
class AnswerReader {
 public:
  virtual ~AnswerReader() = default;
  virtual APIError scan(std::string_view body) = 0;
  virtual base::Status decode() = 0;
  // Offered the text of a successful answer after decode(), for a reader that reads it later.
  virtual void keep(std::string&& /*body*/) {}
};

class Caller {
 public:
  Caller(base::HTTPClient& http, Session& session, const ClientOptions& options);

  // An API request: `query` and `form` may be null; `result` may be empty. Failed sends, and
  // answers that broke off or said the service is busy, are tried again after a pause.
  base::Status request(const base::Context& ctx, const std::string& method, const std::string& endpoint,
                       const base::Values* query, const base::Values* form, const Decoder& result);
  // The same with a reader of the raw answer (for answers too large to want a document tree,
  // such as listing pages).
  base::Status request(const base::Context& ctx, const std::string& method, const std::string& endpoint,
                       const base::Values* query, const base::Values* form, AnswerReader& reader);

  // What one try of a request of its own shape came to: its status, and the error number of
  // the service's answer (0 when it named none).
  struct Try {
    base::Status status;
    int errorNumber = 0;
  };
  // A request of its own shape (a part upload: a multipart body to the upload host), made and
  // read by `send` with the token it is handed: sent once, and once more with a renewed token
  // when the service refuses the one sent.
  base::Status authorized(const base::Context& ctx, const std::function<Try(const std::string& token)>& send);

  // A request sent as it is: a download (its link holds its own token), or one try made
  // through `authorized`.
  base::Result<std::unique_ptr<base::HTTPResponse>> send(const base::Context& ctx, const base::HTTPRequest& req);

  Session& session() const { return session_; }

 private:
  // What to do after an attempt.
  struct Step {
    base::Status status;  // the result, when the attempt ends the call
    int errorNumber = 0;  // of the answer: a refused token is renewed and the call sent again
    bool again = false;   // send again with the same token (the pause already taken)
  };
  // Sends through `attempt` up to `attempts` times with the token in force. After a refusal on
  // the last attempt the token is renewed only when `renewAfterLast`; the call then fails.
  base::Status withToken(const base::Context& ctx, int attempts, bool renewAfterLast,
                         const std::function<Step(const std::string& token, int attempt)>& attempt);

  base::HTTPClient& http_;
  Session& session_;
  const std::string userAgent_;
  const RetryPause retryPause_;
};

}  // namespace netdrift::baidu
