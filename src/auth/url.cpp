/*
 * Splits an address, or a reference such as "?code=abc", into its fields. With a scheme the text
 * must also pass libcurl's parser, which supplies scheme, query and fragment; without one the
 * query and fragment are taken from the plain split. Host and path come from the split either way.
 */
#include "auth/url.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/url.h"

namespace netdrift::auth {

namespace {

// The address may carry a code or other secret in its query, so it is redacted before it is
// quoted.
base::Error parseError(std::string_view text, std::string_view why) {
  return base::Error::make(fmt::format("parse {}: {}", base::quote(base::redactURL(text)), why));
}

}  // namespace

std::string URL::hostname() const { return std::string(base::splitHostPort(host).first); }
std::string URL::port() const { return std::string(base::splitHostPort(host).second); }

base::Result<URL> parseURL(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return base::fail(parseError(text, "net/url: invalid control character in URL"));
  const base::URLText written = base::splitURL(text);
  URL u;
  if (!written.scheme.empty()) {
    auto parsed = base::URL::parse(text);
    if (!parsed) return base::fail(parsed.error());
    auto scheme = parsed->get(base::URL::Part::Scheme);
    auto query = parsed->get(base::URL::Part::Query);
    auto fragment = parsed->get(base::URL::Part::Fragment);
    if (!scheme || !query || !fragment) return base::fail(parseError(text, "out of memory"));
    u.scheme = std::move(*scheme);
    u.rawQuery = std::move(*query);
    u.fragment = std::move(*fragment);
  } else {
    if (!text.empty() && text.front() == ':') return base::fail(parseError(text, "missing protocol scheme"));
    // "a:b/c" would read as an address of scheme "a" once resolved; refuse the ambiguity.
    if (!written.hasAuthority && written.path.substr(0, written.path.find('/')).find(':') != std::string_view::npos)
      return base::fail(parseError(text, "first path segment in URL cannot contain colon"));
    u.rawQuery = std::string(written.query);
    u.fragment = std::string(written.fragment);
  }
  // libcurl gives a numeric host in its usual form and "/" for an empty path; both are taken
  // as written instead.
  u.host = std::string(written.host);
  // Decoded only after the split, so an escaped separator stays part of the path: "/a%3Fb" gives
  // the path "/a?b" and no query.
  auto path = base::unescapeURL(written.path);
  if (!path) return base::fail(parseError(text, path.error().message()));
  u.path = std::move(*path);
  return u;
}

}  // namespace netdrift::auth
