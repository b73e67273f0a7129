#include "baidu/types.h"

#include <fmt/format.h>

#include "base/format.h"

namespace netdrift::baidu {

base::Result<Token> Token::fromJSON(const base::Json& j) {
  if (auto st = base::expectObject(j, "token"); !st) return base::fail(st.error());
  Token t;
  for (auto st : {base::readField(j, "access_token", t.AccessToken), base::readField(j, "refresh_token", t.RefreshToken),
                  base::readField(j, "expires_in", t.ExpiresIn), base::readField(j, "scope", t.Scope)}) {
    if (!st) return base::fail(st.error());
  }
  return t;
}

std::string APIError::text() const {
  std::string message = !ErrorMsg.empty() ? ErrorMsg : !Errmsg.empty() ? Errmsg : "Baidu API request failed";
  std::string id = "<nil>";
  if (auto* d = std::get_if<double>(&RequestID)) id = base::formatNumber(*d);
  if (auto* s = std::get_if<std::string>(&RequestID)) id = *s;
  return fmt::format("{} (code={}, request_id={})", message, effectiveErrno(), id);
}

APIError APIError::fromBody(std::string_view body) {
  APIError e;
  auto parsed = base::parseJSON(body);
  if (!parsed || !parsed->is_object()) return e;
  const base::Json& j = *parsed;
  (void)base::readField(j, "errno", e.Errno);
  (void)base::readField(j, "error_code", e.ErrorCode);
  (void)base::readField(j, "error_msg", e.ErrorMsg);
  (void)base::readField(j, "errmsg", e.Errmsg);
  if (const base::Json* id = base::findKey(j, "request_id")) {
    if (id->is_number()) e.RequestID = id->get<double>();
    else if (id->is_string()) e.RequestID = id->get<std::string>();
  }
  return e;
}

}  // namespace netdrift::baidu
