/*
 * Reads URLs in two ways that must agree: splitURL cuts the text into views without changing it,
 * and libcurl parses it into a handle that URL owns. URL::parse uses the split first, to refuse
 * forms that libcurl would take and to word the errors, and then hands the text to libcurl. Later
 * reads and changes go through the handle, and strings that libcurl allocates are copied and freed
 * on the spot. The views from splitURL and splitHostPort are good only while the text they were
 * cut from lives.
 */
#include "base/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include "base/curl_texts.h"
#include "base/format.h"

void netdrift::base::URL::Free::operator()(Curl_URL* u) const { curl_url_cleanup(u); }

namespace netdrift::base {

namespace {

// Any scheme is a URL's business; which ones a caller takes is the caller's. Dot segments are
// kept: a path is the service's, not ours to fold.
constexpr unsigned int kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;

// With no default label, a compiler can warn when Part gains a member; the return at the end
// serves only a value outside the enumeration.
CURLUPart curlPart(URL::Part part) {
  switch (part) {
    case URL::Part::Scheme:
      return CURLUPART_SCHEME;
    case URL::Part::User:
      return CURLUPART_USER;
    case URL::Part::Password:
      return CURLUPART_PASSWORD;
    case URL::Part::Host:
      return CURLUPART_HOST;
    case URL::Part::Port:
      return CURLUPART_PORT;
    case URL::Part::Path:
      return CURLUPART_PATH;
    case URL::Part::Query:
      return CURLUPART_QUERY;
    case URL::Part::Fragment:
      return CURLUPART_FRAGMENT;
  }
  return CURLUPART_URL;
}

// libcurl's answer for a part that the URL does not have.
bool isMissing(CURLUcode rc) {
  // The path is not among these, because libcurl answers "/" for an empty one.
  switch (rc) {
    case CURLUE_NO_SCHEME:
    case CURLUE_NO_USER:
    case CURLUE_NO_PASSWORD:
    case CURLUE_NO_HOST:
    case CURLUE_NO_PORT:
    case CURLUE_NO_QUERY:
    case CURLUE_NO_FRAGMENT:
      return true;
    default:
      return false;
  }
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  // Setting bit 0x20 turns an upper-case letter into its lower-case form, so 'F' and 'f' both give
  // 15. Only meaningful for characters that isHex accepts.
  return (c | 0x20) - 'a' + 10;
}

std::string curlText(CURLUcode rc) { return curlURLText(rc); }

// What was wrong, in the words of the part that the reader wrote.
std::string reason(CURLUcode rc, const URLText& t) {
  switch (rc) {
    case CURLUE_BAD_SCHEME:
    case CURLUE_NO_SCHEME:
      return t.scheme.empty() ? "missing protocol scheme" : fmt::format("invalid scheme {}", quote(t.scheme));
    case CURLUE_BAD_PORT_NUMBER:
      return fmt::format("invalid port {} after host", quote(":" + std::string(splitHostPort(t.host).second)));
    case CURLUE_BAD_IPV6:
      if (!t.host.empty() && t.host.front() == '[' && t.host.find(']') == std::string_view::npos)
        return "missing ']' in host";
      return "invalid IPv6 address";
    case CURLUE_BAD_HOSTNAME:
    case CURLUE_NO_HOST:
      return t.host.empty() ? "missing host" : fmt::format("invalid host name {}", quote(splitHostPort(t.host).first));
    case CURLUE_BAD_LOGIN:
    // These name no value, since quoting it could put a password into the message.
    case CURLUE_BAD_USER:
    case CURLUE_BAD_PASSWORD:
      return "invalid user name or password";
    case CURLUE_BAD_PATH:
      return "invalid character in path";
    case CURLUE_BAD_QUERY:
      return "invalid character in query";
    case CURLUE_BAD_FRAGMENT:
      return "invalid character in fragment";
    default:
      return curlText(rc);
  }
}

Error parseError(std::string_view text, std::string_view why) {
  return Error::make(fmt::format("parse {}: {}", quote(redactURL(text)), why));
}

}  // namespace

Result<URL> URL::parse(std::string_view text) {
  // As unsigned char, the bytes of UTF-8 text are 0x80 and above rather than negative, so they
  // pass. NUL is refused too, which matters because libcurl reads a C string and would stop there.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return fail(parseError(text, "net/url: invalid control character in URL"));
  const URLText t = splitURL(text);
  // libcurl also takes "http:/host", "http:host" and "http:///host"; an address here names its
  // host after "//", so that libcurl's reading and the text as written agree on every part.
  if (t.scheme.empty()) return fail(parseError(text, "missing protocol scheme"));
  if (!t.hasAuthority)
    return fail(parseError(text, fmt::format("missing \"//\" after {}", quote(std::string(t.scheme) + ":"))));
  if (t.host.empty()) return fail(parseError(text, "missing host"));

  URL u(curl_url());
  if (!u.handle_) return fail(parseError(text, "out of memory"));
  // A string_view need not end in NUL, and libcurl needs a text that does.
  const std::string owned(text);
  if (CURLUcode rc = curl_url_set(u.handle_.get(), CURLUPART_URL, owned.c_str(), kParseFlags); rc != CURLUE_OK)
    return fail(parseError(text, reason(rc, t)));
  return u;
}

URL::URL(URL&&) noexcept = default;
URL& URL::operator=(URL&&) noexcept = default;
URL::~URL() = default;

// Without flags, a port counts only when the URL states it; origin asks for the default one
// instead.
bool URL::has(Part part) const {
  char* out = nullptr;
  CURLUcode rc = curl_url_get(handle_.get(), curlPart(part), &out, 0);
  curl_free(out);
  return rc == CURLUE_OK;
}

Result<std::string> URL::get(Part part) const {
  char* out = nullptr;
  CURLUcode rc = curl_url_get(handle_.get(), curlPart(part), &out, 0);
  // A missing part and an empty one both come back as ""; has can tell whether libcurl reports the
  // part.
  if (isMissing(rc)) return std::string();
  if (rc != CURLUE_OK) return fail(curlText(rc));
  std::string value(out);
  curl_free(out);
  return value;
}

Status URL::set(Part part, std::string_view value) {
  const std::string owned(value);
  // A null pointer is how libcurl is told to clear a part. No encoding flag is passed, so the
  // value must already carry its escapes.
  CURLUcode rc = curl_url_set(handle_.get(), curlPart(part), value.empty() ? nullptr : owned.c_str(), kParseFlags);
  if (rc != CURLUE_OK) return fail(curlText(rc));
  return {};
}

Result<std::string> URL::text() const {
  char* out = nullptr;
  if (CURLUcode rc = curl_url_get(handle_.get(), CURLUPART_URL, &out, 0); rc != CURLUE_OK) return fail(curlText(rc));
  std::string value(out);
  curl_free(out);
  return value;
}

std::string URL::origin() const {
  std::string origin = get(Part::Scheme).value_or("") + "://" + get(Part::Host).value_or("");
  char* port = nullptr;
  if (curl_url_get(handle_.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
    origin += std::string(":") + port;
  curl_free(port);
  for (char& c : origin)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return origin;
}

URLText splitURL(std::string_view text) {
  URLText t;
  t.head = text.substr(0, text.find_first_of("?#"));
  std::string_view rest = text;
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  if (!text.empty() && isAlpha(text[0])) {
    // A character that no scheme may hold ends the search, so "a/b:c" has no scheme.
    // "localhost:80/x" does have one, "localhost", and parse then refuses it for the missing "//".
    for (size_t i = 1; i < text.size(); ++i) {
      char c = text[i];
      if (c == ':') {
        t.scheme = text.substr(0, i);
        rest = text.substr(i + 1);
        break;
      }
      if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') break;
    }
  }
  if (rest.substr(0, 2) == "//") {
    t.hasAuthority = true;
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    t.host = authority;
    // The last "@" divides, so "u:p@x@h" has the user info "u:p@x" and the host "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      t.hasUserinfo = true;
      t.userinfo = authority.substr(0, at);
      t.host = authority.substr(at + 1);
    }
  }
  size_t pathEnd = rest.find_first_of("?#");
  t.path = rest.substr(0, pathEnd);
  rest = pathEnd == std::string_view::npos ? std::string_view() : rest.substr(pathEnd);
  // Whichever of "?" and "#" comes first decides: in "/a#b?c" the rest starts with "#", so there
  // is no query and the fragment is "b?c".
  if (!rest.empty() && rest.front() == '?') {
    t.hasQuery = true;
    size_t hash = rest.find('#');
    t.query = rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1);
    rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
  }
  if (!rest.empty() && rest.front() == '#') {
    t.hasFragment = true;
    t.fragment = rest.substr(1);
  }
  return t;
}

std::pair<std::string_view, std::string_view> splitHostPort(std::string_view hostPort) {
  std::string_view host = hostPort, port;
  // The last colon starts the port unless it lies inside the brackets: "[::1]:80" gives "::1" and
  // "80", while "[::1]" gives an empty port. An IPv6 address must come in brackets, as its own
  // colons would otherwise be taken for the port's.
  size_t colon = hostPort.rfind(':');
  if (!hostPort.empty() && hostPort.front() == '[') {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return {hostPort, {}};
    host = hostPort.substr(1, close - 1);
    if (colon < close) colon = std::string_view::npos;
  } else if (colon != std::string_view::npos) {
    host = hostPort.substr(0, colon);
  }
  if (colon != std::string_view::npos) port = hostPort.substr(colon + 1);
  return {host, port};
}

bool isLoopbackHost(std::string_view host) {
  if (equalFold(host, "localhost")) return true;
  std::string text(host);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    in6_addr a6{};
    return ::inet_pton(AF_INET6, text.substr(1, text.size() - 2).c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4{};
  return ::inet_pton(AF_INET, text.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

Result<std::string> unescapeURL(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plusAsSpace) {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else if (i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      // "%2F" gives 2 << 4 | 15 = 47, a slash. The output is not scanned again, so "%252F" becomes
      // "%2F"; the result may hold any byte, NUL included.
      out += static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
      i += 2;
    } else {
      // substr stops at the end of the text, so a cut-off escape such as "%4" is quoted as it
      // stands.
      return fail(fmt::format("invalid URL escape {}", quote(s.substr(i, 3))));
    }
  }
  return out;
}

std::string redactURL(std::string_view url) {
  const URLText t = splitURL(url);
  std::string out(t.head);
  // A password in the authority is as secret as a token in the query.
  if (t.hasUserinfo) {
    if (size_t colon = t.userinfo.find(':'); colon != std::string_view::npos) {
      size_t at = static_cast<size_t>(t.userinfo.data() - url.data()) + colon + 1;
      out.replace(at, t.userinfo.size() - colon - 1, "***");
    }
  }
  return out;
}

}  // namespace netdrift::base
