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
  std::string accessToken;
  std::string refreshToken;
  std::int64_t expiresIn = 0;
  std::string scope;

  static base::Result<Token> fromJSON(const base::JSON& j);
};

// A number in an answer, kept as the digits the service wrote: a request id is quoted to the
// service's support and must not lose digits through a double.
struct NumberText {
  std::string digits;
};

// The error that the API reports in its JSON answer. The number stands in "errno" or
// "error_code"; `effectiveErrno` is the one that counts.
struct APIError {
  int errNo = 0;
  int errorCode = 0;
  std::string errorMsg;
  std::string errmsg;
  // As received: absent or null, a number or a string.
  std::variant<std::monostate, NumberText, std::string> requestID;
  // The number is that of the failing entry of a batch operation, not of the whole answer.
  bool ofBatchEntry = false;

  int effectiveErrno() const { return errNo != 0 ? errNo : errorCode; }
  std::string text() const;
  base::Error toError() const { return base::Error::withPayload(text(), *this); }

  // Reads what it can; fields of the wrong type are left at zero.
  static APIError fromBody(std::string_view body);
  // `body` is the text `j` was parsed from: a request id that is not an integer is taken from
  // it as written.
  static APIError fromJSON(const base::JSON& j, std::string_view body = {});
  // A failed batch answer as the error of its first failing entry (its "info" array).
  static APIError ofBatch(const base::JSON& j, std::string_view body = {});
};

// The error that the OAuth token endpoint reports.
struct OAuthError {
  std::string errorCode;  // "error"
  std::string errorDescription;

  std::string text() const;
  base::Error toError() const { return base::Error::withPayload(text(), *this); }
};

// One remote entry as the service describes it.
struct File {
  std::int64_t fsID = 0;
  int category = 0;
  std::int64_t size = 0;
  std::string path;
  std::string serverFilename;
  std::string md5;
  int isDir = 0;
  std::int64_t serverCtime = 0;
  std::int64_t serverMtime = 0;
  std::int64_t localCtime = 0;
  std::int64_t localMtime = 0;
  std::int64_t ctime = 0;
  std::int64_t mtime = 0;
  std::string dlink;

  bool isDirectory() const { return isDir == 1; }
  // The service's name, else the last element of the path.
  std::string name() const;
  // The first non-zero of the local, server and plain modification times, in local time.
  base::Time modTime() const;

  static base::Result<File> fromJSON(const base::JSON& j);
  base::OrderedJSON toJSON() const;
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
base::Result<std::vector<File>> filesFromListAnswer(const base::JSON& j);

// Is, or is wrapped by, every error of a lookup of a path that does not exist.
const base::Error& errNotFound();

// Is, or is wrapped by, the error of a call that gave up waiting for a token renewal held
// elsewhere (another process stopped in the middle of one, say).
const base::Error& errTokenBusy();

// The capacity answer.
struct Quota {
  std::int64_t total = 0;
  std::int64_t used = 0;
};

// A directory's entries as one listing shared between several lookups.
using Listing = std::shared_ptr<const std::vector<File>>;

// Reads a whole answer of at most `limit` bytes. A longer one is an error that says so, not a
// document cut short that then fails to parse.
base::Result<std::string> readAnswer(base::HTTPResponse& answer, size_t limit);

}  // namespace netdrift::baidu
