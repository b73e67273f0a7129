// The part of URL parsing that the flows need: a redirect URI is split into scheme, host and
// path, and a pasted text is searched for its query. The rules follow RFC 3986 loosely, the way
// browsers and most HTTP libraries accept addresses: anything without control characters,
// malformed escapes or a malformed host or port is an address or an address reference.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace netdrift::auth {

struct URL {
  std::string scheme;    // lower-cased; empty for a reference
  std::string opaque;    // what follows "scheme:" when no "/" does
  std::string userinfo;  // as written
  std::string host;      // host and port as written, "[...]" kept
  std::string path;      // percent-decoded
  std::string rawQuery;  // without "?"
  std::string fragment;  // as written, without "#"

  // The host without its port and without the brackets of an IPv6 literal.
  std::string hostname() const;
  std::string port() const;
};

// Errors read `parse "<text>": <reason>`.
base::Result<URL> parseURL(std::string_view text);

}  // namespace netdrift::auth
