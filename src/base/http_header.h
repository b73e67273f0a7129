// Reading one block of an HTTP answer's header as it arrives: the status line, the fields and
// the empty line that ends them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace netdrift::base {

struct HeaderBlock {
  int status = 0;
  // Without the protocol, as "503 Service Unavailable"; the standard phrase stands in for a
  // missing one.
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> fields;
  // A 3xx with a Location: an answer the transfer goes on to follow.
  bool redirects = false;

  // Neither an interim (1xx) answer nor a redirect that is followed.
  bool isFinal() const { return !(status >= 100 && status < 200) && !redirects; }
};

// Parses a header block: lines ended by "\n" or "\r\n", from the status line ("HTTP/...") up to
// the first empty line (what follows it is ignored; a missing one ends the block too). Fields
// without a colon are skipped, folded lines join the field before. Fails when there is no status
// line or its code is not a number.
Result<HeaderBlock> parseHeaderBlock(std::string_view bytes);

}  // namespace netdrift::base
