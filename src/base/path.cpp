/*
 * Works on path strings alone and does not touch the file system. cleanPath splits the path into
 * elements on a stack, resolves them and joins what is left; joinPath glues two paths and passes
 * the result through it. lastElement and parentDir take their input as it stands, without cleaning
 * it.
 */
#include "base/path.h"

#include <vector>

namespace netdrift::base {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // The previous element is dropped unless it is itself an unresolved "..": "a/../../b" pushes
      // a, pops it, keeps the second ".." and ends as "../b", while "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path keeps the ".." it cannot resolve
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  if (rooted) out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  std::string joined;
  if (a.empty()) {
    joined = std::string(b);
  } else if (b.empty()) {
    joined = std::string(a);
  } else {
    // A leading slash in `b` does not restart the path: "a" and "/b" give "a//b", cleaned to
    // "a/b".
    joined.append(a).append("/").append(b);
  }
  return cleanPath(joined);
}

std::string lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string parentDir(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

}  // namespace netdrift::base
