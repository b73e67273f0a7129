#include "serve/conditional.h"

#include <fmt/format.h>
#include <time.h>

#include <string>

#include "base/format.h"
#include "serve/server.h"

namespace netdrift::serve {

std::string entityTag(const baidu::File& file) {
  std::string version;
  for (char c : file.md5)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) version += c;
  if (version.empty()) version = fmt::format("t{:x}", file.modTime().unix());
  return fmt::format("\"{:x}-{:x}-{}\"", static_cast<std::uint64_t>(file.fsID), static_cast<std::uint64_t>(file.size),
                     version);
}

std::optional<base::Time> parseHTTPDate(std::string_view text) {
  const std::string s(base::trimSpace(text));
  // IMF-fixdate, then the obsolete RFC 850 and asctime forms. The program never leaves the C
  // locale, whose day and month names are HTTP's.
  for (const char* form : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    tm t{};
    const char* end = ::strptime(s.c_str(), form, &t);
    if (end == nullptr || *end != '\0') continue;
    return base::Time::fromUnix(::timegm(&t), 0, 0);
  }
  return std::nullopt;
}

namespace {

std::string_view opaque(std::string_view tag) {
  tag = base::trimSpace(tag);
  if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
  return tag;
}

}  // namespace

bool noneMatchHits(std::string_view ifNoneMatch, std::string_view etag) {
  std::string_view rest = ifNoneMatch;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = base::trimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item == "*" || (!item.empty() && opaque(item) == opaque(etag))) return true;
  }
  return false;
}

bool notModified(const httpd::Request& r, std::string_view etag, const base::Time& modTime, const base::Time& now) {
  bool sentNoneMatch = false;
  for (const auto& [name, value] : r.headers) {
    if (!base::equalFold(name, "If-None-Match")) continue;
    sentNoneMatch = true;
    if (noneMatchHits(value, etag)) return true;
  }
  // A client that holds tags asks by them alone: a date would match a version the tags ruled out.
  if (sentNoneMatch) return false;
  std::string since = r.header("If-Modified-Since");
  if (since.empty()) return false;
  auto date = parseHTTPDate(since);
  // A date ahead of this clock was not one this server sent.
  if (!date || date->unix() > now.unix()) return false;
  return modTime.unix() <= date->unix();
}

bool rangeApplies(std::string_view ifRange, std::string_view etag, std::string_view lastModified,
                  const base::Time& modTime, const base::Time& now) {
  std::string_view v = base::trimSpace(ifRange);
  // Only a strong tag may keep a range: a weak one allows contents that differ byte for byte.
  if (!v.empty() && v.front() == '"') return v == etag;
  return rangeStillApplies(v, lastModified, modTime, now);
}

}  // namespace netdrift::serve
