// Errors that reach the kernel as their own error number; every other error is answered EIO.
#pragma once

#include <string_view>

#include "base/error.h"

namespace netdrift::mount {

// An error that is the error number `number` (ENOENT, EROFS, ...), text as strerror's.
base::Error errnoError(int number);

// The number the kernel is answered with for `err`: that of an errnoError, else EIO.
int kernelErrno(const base::Error& err);

// Tells the verbose log (base/log.h) that `operation` on `path` was answered with the error
// number `number` because of `err`. The mount's own refusals (a name that is not there, a
// read-only mount) say all there is to say and are left out; what is told is every failure
// with more behind it: the service's errors, local file errors, a request cut short.
void traceFailure(std::string_view operation, std::string_view path, int number, const base::Error& err);

}  // namespace netdrift::mount
