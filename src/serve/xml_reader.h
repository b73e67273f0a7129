// A reader for the small XML documents that WebDAV clients send: elements with their namespace
// names, nothing else kept. It reads what comes from anyone on the network, so it expands
// nothing: a document type declaration (where entities and external references are declared)
// is refused whole, and only the predefined entities and character references are read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace netdrift::serve {

// Elements nested deeper than this are refused; a WebDAV body needs four or five.
inline constexpr std::size_t kMaxXMLDepth = 32;

struct XMLElement {
  std::string space;                 // the namespace name ("DAV:"); empty for none
  std::string name;                  // the local name
  std::vector<XMLElement> children;  // text and comments are dropped
};

// The root element of `text`. Errors read "xml: <what>": malformed markup, an unbound prefix,
// a declaration, an unknown entity, nesting past kMaxXMLDepth.
base::Result<XMLElement> readXML(std::string_view text);

}  // namespace netdrift::serve
