#include "mount/errors.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "base/log.h"

namespace netdrift::mount {

namespace {
struct ErrorNumber {
  int number;
};
}  // namespace

base::Error errnoError(int number) { return base::Error::withPayload(base::errnoText(number), ErrorNumber{number}); }

int kernelErrno(const base::Error& err) {
  const auto* n = base::as<ErrorNumber>(err);
  return n ? n->number : EIO;
}

namespace {
// "EIO" for EIO: the name a user looks up, beside the text the program answered with.
std::string errnoName(int number) {
  const char* name = ::strerrorname_np(number);
  return name ? name : std::to_string(number);
}
}  // namespace

void traceFailure(std::string_view operation, std::string_view path, int number, const base::Error& err) {
  const auto* n = base::as<ErrorNumber>(err);
  if (n && err.message() == base::errnoText(n->number)) return;
  base::logf("挂载 {} {} 失败，应答 {}：{}", operation, path, errnoName(number), err.message());
}

}  // namespace netdrift::mount
