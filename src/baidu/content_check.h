// Checks that the answers to the ranged requests of one transfer hold the bytes asked for, of
// one and the same version of the file: a range from another place, or from content that was
// replaced between two requests, would otherwise be written as if it belonged.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"

namespace netdrift::baidu {

// Is, or is wrapped by, the error of an answer whose bytes are not those of the version of the
// file that the transfer began with (its validators or its size differ). Asking again cannot
// mend it: the transfer fails.
const base::Error& errContentChanged();
// Is, or is wrapped by, the error of a 206 answer that holds other bytes than were asked for.
const base::Error& errWrongRange();
// Is, or is wrapped by, the error of a whole file whose bytes do not have the MD5 that the byte
// host sent with them: they were damaged on the way, and fetching them again is no remedy the
// transfer can judge.
const base::Error& errCorruptTransfer();

// A Content-MD5 header as 32 lower-case hexadecimal digits: the service writes the digest in
// hexadecimal, RFC 1864 in base64. "" for a header of any other form, which cannot be checked.
std::string contentMD5Hex(std::string_view header);

// Is, or is wrapped by, the error of a transfer of a file the service no longer holds under
// its fs_id (deleted, or replaced: a replacement has an id of its own). Asking again cannot
// mend it either; what the path holds now takes a new look at its directory.
const base::Error& errVersionGone();

// "bytes FIRST-LAST/TOTAL" of a Content-Range header; nothing for any other form (an unknown
// total "*" included).
struct ContentRange {
  std::int64_t first = 0, last = 0, total = 0;
};
std::optional<ContentRange> parseContentRange(std::string_view header);

// Requires a 206 answer's Content-Range to be exactly the range asked for (`length` 0: to the
// end) of a file of `size` bytes (not checked when `size` is not above 0).
base::Status checkContentRange(const base::HTTPResponse& answer, std::int64_t offset, std::int64_t length,
                               std::int64_t size);

// The validators (ETag, else Last-Modified) of a transfer's first answer, sent with If-Range on
// every later request and compared, with its Content-MD5, with every later answer. Shared by the
// workers of a transfer.
class ContentVersion {
 public:
  // The value for If-Range, or "" while none is known (a weak ETag cannot serve there).
  std::string ifRange() const;
  // Takes the first answer's validators; fails with ErrContentChanged when a later answer's
  // differ.
  base::Status check(const base::HTTPResponse& answer);
  // The content's MD5 in hexadecimal as the first answer gave it, or "" when it gave none.
  std::string contentMD5() const;
  // Fails with ErrCorruptTransfer when the MD5 `computedHex` of the whole file `path` is not the
  // one the answers gave; passes when they gave none.
  base::Status checkWhole(std::string_view path, const std::string& computedHex) const;

 private:
  mutable std::mutex mu_;
  bool known_ = false;
  std::string etag_, lastModified_, contentMD5_;
};

}  // namespace netdrift::baidu
