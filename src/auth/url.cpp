#include "auth/url.h"

#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"

namespace netdrift::auth {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Characters that may stand unescaped in a host: unreserved, sub-delims, ":" and the brackets
// of an IPv6 literal, plus `<`, `>` and `"` which some registries allow in names.
bool hostChar(unsigned char c) {
  if (c >= 0x80) return true;
  if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
    case '"': case '%':
      return true;
    default:
      return false;
  }
}

// Empty, or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1))
    if (!isDigit(c)) return false;
  return true;
}

// Decodes %XX; the error names the malformed escape.
base::Result<std::string> unescapeStrict(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      std::string_view bad = s.substr(i, 3);
      return base::fail(fmt::format("invalid URL escape {}", base::quote(bad)));
    }
    out += static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

base::Status checkHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::fail("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort))
      return base::fail(fmt::format("invalid port {} after host", base::quote(colonPort)));
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort))
      return base::fail(fmt::format("invalid port {} after host", base::quote(colonPort)));
  }
  for (unsigned char c : host)
    if (!hostChar(c))
      return base::fail(fmt::format("invalid character {} in host name", base::quote(std::string(1, static_cast<char>(c)))));
  if (auto decoded = unescapeStrict(host); !decoded) return base::fail(decoded.error());
  return {};
}

// Splits "host:port" where the port is well formed; otherwise the whole text is the host.
std::pair<std::string, std::string> splitHostPort(const std::string& hostPort) {
  std::string host = hostPort, port;
  size_t colon = hostPort.rfind(':');
  if (colon != std::string::npos && validOptionalPort(std::string_view(hostPort).substr(colon))) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

base::Status parseInto(std::string_view raw, URL& u) {
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return base::fail("net/url: invalid control character in URL");
  if (raw == "*") {
    u.path.assign(1, '*');  // assigning the literal trips a false -Wrestrict in g++ 12 at -O2
    return {};
  }

  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::fail("missing protocol scheme");
      u.scheme = std::string(raw.substr(0, i));
      for (char& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = raw.substr(i + 1);
    }
    break;
  }

  if (rest.size() >= 1 && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest.front() != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return {};
    }
    // "a:b/c" without a scheme would read as a scheme later on; refuse the ambiguity.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos)
      return base::fail("first path segment in URL cannot contain colon");
  }

  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view host = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      host = authority.substr(at + 1);
    }
    if (auto st = checkHost(host); !st) return st;
    u.host = std::string(host);
  }

  auto path = unescapeStrict(rest);
  if (!path) return base::fail(path.error());
  u.path = std::move(*path);
  return {};
}

}  // namespace

std::string URL::hostname() const { return splitHostPort(host).first; }
std::string URL::port() const { return splitHostPort(host).second; }

base::Result<URL> parseURL(std::string_view text) {
  URL u;
  std::string_view raw = text;
  if (size_t hash = text.find('#'); hash != std::string_view::npos) {
    raw = text.substr(0, hash);
    u.fragment = std::string(text.substr(hash + 1));
  }
  if (auto st = parseInto(raw, u); !st)
    return base::fail(base::Error::New(fmt::format("parse {}: {}", base::quote(text), st.error().message())));
  return u;
}

}  // namespace netdrift::auth
