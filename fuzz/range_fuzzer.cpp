// The Range header of a request to `serve`, against files of several sizes: a range that is
// accepted lies inside the file.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "serve/server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  for (std::int64_t fileSize : {std::int64_t{0}, std::int64_t{1}, std::int64_t{4096}, INT64_MAX}) {
    auto range = netdrift::serve::parseRange(header, fileSize);
    if (!range) continue;
    if (range->start < 0 || range->length < 0 || range->start > fileSize || range->length > fileSize - range->start)
      std::abort();
  }
  return 0;
}
