// The mapping between the program's paths, which start at the configured remote root, and the
// service's paths, which start at the account's top.
#pragma once

#include <string>
#include <string_view>

namespace netdrift::baidu {

class Paths {
 public:
  // `root` is clean and rooted ("/" for the account's top).
  explicit Paths(std::string root) : root_(std::move(root)) {}

  // The service's path of a path under the root.
  std::string remote(std::string_view path) const;
  // The path under the root of a service path; "/" for one outside the root.
  std::string api(std::string_view path) const;
  const std::string& root() const { return root_; }

 private:
  const std::string root_;
};

}  // namespace netdrift::baidu
