#include "base/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace netdrift::base {

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int pwriteAll(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // After 4 of 10 bytes are written at offset 100, the next call writes 6 at 104.
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return 0;
}

IOCount readSome(int fd, char* buf, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return tl::unexpected<int>(errno);
  }
}

IOCount preadSome(int fd, char* buf, size_t size, off_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buf, size, offset);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return tl::unexpected<int>(errno);
  }
}

IOCount preadFull(int fd, char* buf, size_t size, off_t offset) {
  size_t got = 0;
  while (got < size) {
    auto n = preadSome(fd, buf + got, size - got, offset + static_cast<off_t>(got));
    if (!n) return n;
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

Status writeAt(int fd, std::string_view name, std::string_view data, off_t offset) {
  if (int err = pwriteAll(fd, data, offset)) return fail(osError("write", name, err));
  return {};
}

}  // namespace netdrift::base
