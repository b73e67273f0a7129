// Records and errors of the service's answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/error.h"
#include "base/json.h"

namespace netdrift::baidu {

// The token endpoint's answer.
struct Token {
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t ExpiresIn = 0;
  std::string Scope;

  static base::Result<Token> fromJSON(const base::Json& j);
};

// The error that the API reports in its JSON answer. The number stands in "errno" or
// "error_code"; `effectiveErrno` is the one that counts.
struct APIError {
  int Errno = 0;
  int ErrorCode = 0;
  std::string ErrorMsg;
  std::string Errmsg;
  // As received: absent or null, a number (held as a double) or a string.
  std::variant<std::monostate, double, std::string> RequestID;

  int effectiveErrno() const { return Errno != 0 ? Errno : ErrorCode; }
  int Code() const { return effectiveErrno(); }
  std::string text() const;
  base::Error toError() const { return base::Error::WithPayload(text(), *this); }

  // Reads what it can; fields of the wrong type are left at zero.
  static APIError fromBody(std::string_view body);
};

// The error that the OAuth token endpoint reports.
struct OAuthError {
  std::string ErrorCode;  // "error"
  std::string ErrorDescription;

  std::string text() const { return "OAuth error " + ErrorCode + ": " + ErrorDescription; }
  base::Error toError() const { return base::Error::WithPayload(text(), *this); }
};

// The capacity answer.
struct Quota {
  std::int64_t Total = 0;
  std::int64_t Used = 0;
};

}  // namespace netdrift::baidu
