// Errors that reach the kernel as their own error number; every other error is answered EIO.
#pragma once

#include "base/error.h"

namespace netdrift::mount {

// An error that is the error number `number` (ENOENT, EROFS, ...), text as strerror's.
base::Error errnoError(int number);

// The number the kernel is answered with for `err`: that of an errnoError, else EIO.
int kernelErrno(const base::Error& err);

}  // namespace netdrift::mount
