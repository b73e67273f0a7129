// Finding one field's content in a multipart/form-data body, whether the body is held in memory
// or lies in a file too large to read whole (a part upload of up to 32 MiB).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace netdrift::emulator {

// The boundary that a multipart/form-data Content-Type names; nothing for any other type.
std::optional<std::string> multipartBoundary(std::string_view contentType);

// Where a field's content lies: `offset` bytes from the start of the body, `length` long.
struct FieldSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The content of the field `name` (matched on the Content-Disposition line) in a whole body;
// nothing when the body is malformed or has no such field.
std::optional<FieldSpan> findField(std::string_view boundary, std::string_view body, std::string_view name);

// The same for a body of `size` bytes in the file `fd`, read by position. Only the first and
// the last `window` bytes are read: the field's headers (and any fields before it) must lie in
// the first, the delimiter that ends its content (and any fields after it) in the last. An
// error only when the file cannot be read.
base::Result<std::optional<FieldSpan>> findFieldInFile(int fd, std::uint64_t size, std::string_view boundary,
                                                       std::string_view name, std::size_t window = 64 * 1024);

}  // namespace netdrift::emulator
