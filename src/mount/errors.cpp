#include "mount/errors.h"

#include <cerrno>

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

}  // namespace netdrift::mount
