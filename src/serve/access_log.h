// One line per answered request, in the common log format of web servers followed by the
// time the answer took: `host ident user [date] "request line" status bytes ms`. Lines go out
// with one write each to a descriptor opened for appending, so that lines of requests served at
// once never mix, also with other writers of the same file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "httpd/server.h"

namespace netdrift::serve {

// What a line tells of one request.
struct AccessRecord {
  std::string remoteAddr;  // "ip:port" as the server gives it; the port is not logged
  std::string user;        // the user name the client gave, "" for none
  std::string method;
  std::string target;  // as sent, query included
  int version = 11;
  int status = 0;
  std::uint64_t bytes = 0;  // body bytes sent
  base::Time when;          // the request's arrival
  std::chrono::milliseconds duration{0};
};

// The status logged for a request whose client went away before its answer could be given,
// as web servers log it; the failure that its abandonment caused is never seen by anyone.
inline constexpr int kClientClosedRequest = 499;

// A request target is cut to this many bytes in a line: a request to serve never carries a
// token, but it may carry whatever a client puts in its query, at any length.
inline constexpr std::size_t kLoggedTargetMax = 1024;

// The line for `rec`, with its newline. Quotes, backslashes and bytes outside printable ASCII
// in the client's text are written as \" \\ and \xHH, so that no client can start a line of
// its own or break the quoting.
std::string accessLine(const AccessRecord& rec);

// The user name of an "Authorization: Basic" value, "" for any other; never the password.
std::string basicUser(std::string_view authorization);

class AccessLog {
 public:
  // "-" is standard output; any other name a file, created (mode 0600) or appended to.
  static base::Result<std::shared_ptr<AccessLog>> open(const std::string& where);
  AccessLog(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Runs `handler` on a writer that notes the status and the body bytes, then logs the line;
  // also when the handler throws.
  void serve(httpd::Request& r, httpd::ResponseWriter& w, const std::function<void(httpd::ResponseWriter&)>& handler);

  void write(const AccessRecord& rec);

 private:
  int fd_;
  bool owned_;
};

}  // namespace netdrift::serve
