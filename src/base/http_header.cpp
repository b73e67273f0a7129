/*
 * Turns the raw bytes of a response header into a HeaderBlock in one forward pass.
 * parseHeaderBlock cuts off one line at a time, hands status lines to readStatusLine and stores
 * the other lines as trimmed name and value pairs. The status line has to come before the fields:
 * a new one discards what was gathered, and the redirect test reads the current status.
 */
#include "base/http_header.h"

#include <climits>

#include "base/format.h"
#include "base/http_status.h"

namespace netdrift::base {

namespace {

// The code of "HTTP/1.1 200 OK" and its phrase; a code of 0 when there is none.
void readStatusLine(std::string_view line, HeaderBlock& b) {
  std::string reason;
  b.status = 0;
  const size_t sp = line.find(' ');
  if (sp != std::string_view::npos) {
    std::string_view rest = line.substr(sp + 1);
    const size_t sp2 = rest.find(' ');
    for (char c : rest.substr(0, sp2)) {
      if (c < '0' || c > '9') break;
      // Above 214748363 one more digit could overflow int, so the code drops to 0, which
      // parseHeaderBlock then reports as not numeric.
      if (b.status > INT_MAX / 10 - 1) {  // no status has this many digits
        b.status = 0;
        break;
      }
      b.status = b.status * 10 + (c - '0');
    }
    if (sp2 != std::string_view::npos) reason = std::string(trimSpace(rest.substr(sp2 + 1)));
  }
  b.statusLine = std::to_string(b.status) + " " + (reason.empty() ? statusText(b.status) : reason);
  // With no phrase from either source the text would end in a blank: "599 " becomes "599".
  if (b.statusLine.back() == ' ') b.statusLine.pop_back();
}

}  // namespace

Result<HeaderBlock> parseHeaderBlock(std::string_view bytes) {
  HeaderBlock b;
  bool sawStatus = false;
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    std::string_view line = bytes.substr(0, nl);
    bytes.remove_prefix(nl == std::string_view::npos ? bytes.size() : nl + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // A later status line starts the block afresh, as an interim answer's successor does.
    if (line.substr(0, 5) == "HTTP/") {
      b = HeaderBlock{};
      sawStatus = true;
      readStatusLine(line, b);
      continue;
    }
    if (line.empty()) break;
    if ((line[0] == ' ' || line[0] == '\t') && !b.fields.empty()) {  // obsolete folding
      auto& value = b.fields.back().second;
      std::string_view more = trimSpace(line);
      if (!value.empty() && !more.empty()) value += ' ';
      value += more;
      continue;
    }
    // Splitting at the first colon leaves later ones in the value: "Host: a:80" gives "Host" and
    // "a:80".
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(trimSpace(line.substr(0, colon)));
    std::string value(trimSpace(line.substr(colon + 1)));
    if (b.status >= 300 && b.status < 400 && equalFold(name, "Location") && !value.empty()) b.redirects = true;
    b.fields.emplace_back(std::move(name), std::move(value));
  }
  if (!sawStatus) return fail("header block without a status line");
  if (b.status == 0) return fail("status line without a numeric code");
  return b;
}

}  // namespace netdrift::base
