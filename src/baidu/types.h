// Records and errors of the service's answers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/http.h"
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
  std::string text() const;
  base::Error toError() const { return base::Error::WithPayload(text(), *this); }

  // Reads what it can; fields of the wrong type are left at zero.
  static APIError fromBody(std::string_view body);
  static APIError fromJSON(const base::Json& j);
};

// The error that the OAuth token endpoint reports.
struct OAuthError {
  std::string ErrorCode;  // "error"
  std::string ErrorDescription;

  std::string text() const;
  base::Error toError() const { return base::Error::WithPayload(text(), *this); }
};

// One remote entry as the service describes it.
struct File {
  std::int64_t FSID = 0;
  int Category = 0;
  std::int64_t Size = 0;
  std::string Path;
  std::string ServerFilename;
  std::string MD5;
  int IsDir = 0;
  std::int64_t ServerCTime = 0;
  std::int64_t ServerMTime = 0;
  std::int64_t LocalCTime = 0;
  std::int64_t LocalMTime = 0;
  std::int64_t CTime = 0;
  std::int64_t MTime = 0;
  std::string DLink;

  bool IsDirectory() const { return IsDir == 1; }
  // The service's name, else the last element of the path.
  std::string Name() const;
  // The first non-zero of the local, server and plain modification times, in local time.
  base::Time ModTime() const;

  static base::Result<File> fromJSON(const base::Json& j);
  base::OrderedJson toJSON() const;
  // Appends the same JSON as toJSON gives, at nesting `depth`.
  void appendJSON(std::string& out, int indent, int depth) const;
};

// A listing as JSON: an array of records, or null for an absent (empty) one.
std::string encodeFiles(const std::vector<File>& files, int indent);
// The same text handed to `sink` in pieces of about `slice` bytes, for listings too large to
// hold twice; stops at the first failing piece.
base::Status writeFiles(const std::vector<File>& files, int indent, size_t slice,
                        const std::function<base::Status(std::string_view)>& sink);

// An entry of a listing that cannot be shown as a file (a name that is empty or holds '/' or
// NUL, a size beyond 64 bits): left out of the listing, named here for a warning.
struct SkippedEntry {
  std::string name;
  std::string reason;
};

// Reads the "list" array of a list or metadata answer.
base::Result<std::vector<File>> filesFromListAnswer(const base::Json& j);

// Is, or is wrapped by, every error of a lookup of a path that does not exist.
const base::Error& ErrNotFound();

// The capacity answer.
struct Quota {
  std::int64_t Total = 0;
  std::int64_t Used = 0;
};

// A directory's entries as one listing shared between several lookups, and what lists a parent
// directory for them (handed the parent's path under the root).
using Listing = std::shared_ptr<const std::vector<File>>;
using ParentLister = std::function<base::Result<Listing>(const std::string& parent)>;

// Reads a whole answer of at most `limit` bytes. A longer one is an error that says so, not a
// document cut short that then fails to parse.
base::Result<std::string> readAnswer(base::HttpResponse& answer, size_t limit);

}  // namespace netdrift::baidu
