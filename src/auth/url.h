// What the flows need of an address: a redirect URI split into scheme, host and path, and the
// query of a pasted text, which may be a whole address or only part of one (a reference such
// as "?code=..."). The host and path are kept as written: the flow listens on that host and
// serves that path, and another spelling of 127.0.0.1 is another host.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace netdrift::auth {

struct URL {
  std::string scheme;    // lower-cased; empty for a reference
  std::string host;      // host and port as written, "[...]" kept
  std::string path;      // percent-decoded; empty when none is written
  std::string rawQuery;  // without "?"
  std::string fragment;  // without "#"

  // The host without its port and without the brackets of an IPv6 literal.
  std::string hostname() const;
  std::string port() const;
};

// Errors read `parse "<text>": <reason>`.
base::Result<URL> parseURL(std::string_view text);

}  // namespace netdrift::auth
