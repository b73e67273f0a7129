// Absolute URLs through libcurl's URL parser, so that every module agrees on what a URL is and
// where its parts are. libcurl's own text of a URL is normalised (scheme in lower case, "/" for
// an empty path, numeric hosts rewritten), so code that must keep an address byte for byte
// takes the pieces of the text as written from `splitURL` once the URL has been accepted here.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

struct Curl_URL;

namespace netdrift::base {

class URL {
 public:
  enum class Part { Scheme, User, Password, Host, Port, Path, Query, Fragment };

  // Parses an absolute URL ("scheme://authority..." of any scheme); dot segments are kept.
  // Errors read `parse "<text without its query>": <reason>`.
  static Result<URL> parse(std::string_view text);

  URL(URL&&) noexcept;
  URL& operator=(URL&&) noexcept;
  ~URL();

  bool has(Part part) const;
  // A part with its escapes, "" when the URL has none. The scheme is in lower case; a numeric
  // host is in its usual form ("127.1" is "127.0.0.1").
  Result<std::string> get(Part part) const;
  // Replaces a part, given with its escapes; an empty value removes it.
  Status set(Part part, std::string_view value);

  // libcurl's text of the whole URL.
  Result<std::string> text() const;
  // "scheme://host:port" in lower case with the scheme's default port filled in: URLs with the
  // same origin reach the same server.
  std::string origin() const;

 private:
  struct Free {
    void operator()(Curl_URL* u) const;
  };
  explicit URL(Curl_URL* handle) : handle_(handle) {}
  std::unique_ptr<Curl_URL, Free> handle_;
};

// The pieces of a URL's text as written (RFC 3986, appendix B), views into that text. A text
// without a scheme is a reference; the authority is what follows "//" at the start of the rest.
struct URLText {
  std::string_view scheme;    // without ":"
  std::string_view userinfo;  // without "@"
  std::string_view host;      // host and port, "[...]" kept
  std::string_view path;
  std::string_view query;     // without "?"
  std::string_view fragment;  // without "#"
  bool hasAuthority = false, hasUserinfo = false, hasQuery = false, hasFragment = false;

  // The text up to its query or fragment.
  std::string_view head;
};
URLText splitURL(std::string_view text);

// "host:port" split into the host, without the brackets of an IPv6 literal, and the port.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view hostPort);

// Whether a URL's host (as libcurl gives it) is this machine: localhost, 127.0.0.0/8 or [::1].
bool isLoopbackHost(std::string_view host);

// The URL without its query and fragment and with any password masked, for error texts.
std::string redactURL(std::string_view url);

// Decodes %XX escapes (and "+" as a space when asked); the error names the malformed escape.
Result<std::string> unescapeURL(std::string_view s, bool plusAsSpace = false);

}  // namespace netdrift::base
