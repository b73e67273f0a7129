// Conditional requests on files: the entity tag of a file's version and the answers that
// validators decide (304 for a client's copy that is still current, whether a Range still
// applies to the version the client holds part of).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "baidu/types.h"
#include "base/time.h"
#include "httpd/server.h"

namespace netdrift::serve {

// A strong tag, quoted, of the file's version: its id, size and content digest (its
// modification time when the service gave no digest). A file replaced by the service gets
// another id or digest, so a tag never names two contents.
std::string entityTag(const baidu::File& file);

// An HTTP date in any of the three forms RFC 9110 has recipients read; nothing for any other
// text.
std::optional<base::Time> parseHTTPDate(std::string_view text);

// Whether an If-None-Match value (a list of tags or "*") matches `etag` by the weak
// comparison: a "W/" on either side is ignored.
bool noneMatchHits(std::string_view ifNoneMatch, std::string_view etag);

// Whether a GET or HEAD of the file answers 304: If-None-Match decides when it is sent, else
// If-Modified-Since with a date no later than `now` at or after the file's modification time.
bool notModified(const httpd::Request& r, std::string_view etag, const base::Time& modTime, const base::Time& now);

// Whether a Range sent with the If-Range value `ifRange` still applies: a strong tag equal to
// `etag`, or the date rule of rangeStillApplies.
bool rangeApplies(std::string_view ifRange, std::string_view etag, std::string_view lastModified,
                  const base::Time& modTime, const base::Time& now);

}  // namespace netdrift::serve
