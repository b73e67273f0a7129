// Whole writes and interrupt-proof reads on file descriptors, answering with the errno of a
// failure so that each caller words its own error; `writeAt` words it as a file's write error.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>
#include <tl/expected.hpp>

#include "base/error.h"

namespace netdrift::base {

// A count of bytes, or the errno of the call that failed.
using IOCount = tl::expected<size_t, int>;

// Writes all of `data` (at `offset` for pwriteAll), going on after short writes and interrupts:
// 0, or the errno of the failed write (errno itself is left as that call set it).
int writeAll(int fd, std::string_view data);
int pwriteAll(int fd, std::string_view data, off_t offset);
// pwriteAll into the file `name` that `fd` is open on; a failure is "write <name>: <reason>".
Status writeAt(int fd, std::string_view name, std::string_view data, off_t offset);

// One read(2) or pread(2), retried while it is interrupted: the bytes read, 0 at the end.
IOCount readSome(int fd, char* buf, size_t size);
IOCount preadSome(int fd, char* buf, size_t size, off_t offset);

// Reads at `offset` until `size` bytes are in or the file ends: fewer only at the end.
IOCount preadFull(int fd, char* buf, size_t size, off_t offset);

}  // namespace netdrift::base
