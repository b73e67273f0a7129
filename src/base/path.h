// Lexical cleaning of slash-separated paths.
#pragma once

#include <string>
#include <string_view>

namespace netdrift::base {

// Collapses repeated slashes, drops "." elements, removes each ".." with the element before it
// (dropping ".." at the root), drops a trailing slash. An empty result is "/" for a rooted
// path and "." otherwise.
std::string cleanPath(std::string_view path);

// The elements joined with "/" and cleaned; empty elements are skipped.
std::string joinPath(std::string_view a, std::string_view b);

// The last element of a slash path, trailing slashes ignored: "." for an empty path and "/"
// for the root.
std::string lastElement(std::string_view path);

// The directory part of a path, everything before its last slash: "." when there is no slash,
// "/" when the only one leads ("/a/b" gives "/a", "a" gives ".", "/a" gives "/").
std::string parentDir(std::string_view path);

}  // namespace netdrift::base
