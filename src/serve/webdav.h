// Read-only WebDAV on top of serve's GET and HEAD, for the file managers, phone apps and
// players that browse a share by PROPFIND: OPTIONS tells them the share speaks DAV class 1,
// PROPFIND answers the properties of one entry or of a directory and its entries, and every
// method that would change something is refused as forbidden, not as unknown, so that a
// client tells its user the share is read-only instead of that the server is broken.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "baidu/types.h"
#include "base/error.h"
#include "httpd/server.h"
#include "transfer/shared_listing.h"

namespace netdrift::serve {

// A PROPFIND body above this is refused (413): the longest real one names a few dozen
// properties, and the body is held in memory while it is read.
inline constexpr std::size_t kMaxPropfindBody = 64 * 1024;

// The methods a WebDAV share answers, as its Allow header lists them.
inline constexpr std::string_view kWebDAVMethods = "OPTIONS, GET, HEAD, PROPFIND";

struct PropertyName {
  std::string space;  // the namespace name, "DAV:" for the standard properties
  std::string name;
  bool operator==(const PropertyName&) const = default;
};

// What a PROPFIND asks of each entry: every property with its value, the names alone, or the
// properties listed (in their order).
struct PropfindQuery {
  enum class Kind { AllProp, PropName, Prop };
  Kind kind = Kind::AllProp;
  std::vector<PropertyName> props;
};

// Reads a PROPFIND body; an empty one (white space only) asks for every property. Errors read
// "propfind: <what>" or "xml: <what>".
base::Result<PropfindQuery> parsePropfind(std::string_view body);

// The entity tag and the content type that a listing shows for a file. They say the same as
// the headers of the file's GET answer, so that a client's cache agrees with both.
std::string davETag(const baidu::File& file);
std::string davContentType(const baidu::File& file);

// `path` (clean, from "/") as a percent-encoded href; a directory's ends with "/".
std::string davHref(std::string_view path, bool directory);

// The 207 body for `entries` (each with its clean path) as `query` asks.
struct DAVEntry {
  std::string path;
  baidu::File file;
};
std::string multiStatus(const std::vector<DAVEntry>& entries, const PropfindQuery& query);

// Answers a request of a WebDAV share other than GET and HEAD (those stay serve's own).
void serveWebDAV(transfer::SharedListings& listings, httpd::ResponseWriter& w, httpd::Request& r);

}  // namespace netdrift::serve
