/*
 * Translates paths by string work alone, `remote` putting the root in front and `api` taking it
 * off, each on a cleaned path so that the root test meets one spelling.
 */
#include "baidu/paths.h"

#include "base/path.h"

namespace netdrift::baidu {

std::string Paths::remote(std::string_view path) const {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string rooted(1, '/');  // not "/" + path: g++ 12 warns falsely (-Wrestrict) on that at -O3
  rooted.append(path);
  std::string clean = base::cleanPath(rooted);
  if (root_ == "/") return clean;
  return base::cleanPath(root_ + "/" + clean);
}

std::string Paths::api(std::string_view path) const {
  std::string clean = base::cleanPath(path);
  if (root_ == "/") return clean;
  // The added slash keeps siblings out: with root /apps/a, /apps/ab gives "/" while /apps/a/x
  // gives /x.
  if (clean != root_ && clean.rfind(root_ + "/", 0) != 0) return "/";
  std::string rest = clean.substr(root_.size());
  if (rest.empty()) return "/";
  return "/" + rest.substr(1);
}

}  // namespace netdrift::baidu
