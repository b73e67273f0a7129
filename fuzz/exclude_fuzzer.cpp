// Exclude patterns and the paths they are matched against: the input's first line is the
// pattern, the rest the relative path.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/upload_exclude.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace netdrift::transfer;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t newline = text.find('\n');
  const std::string pattern(text.substr(0, newline));
  const std::string_view path = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  auto patterns = normalizeUploadExcludes({pattern});
  if (!patterns) return 0;
  (void)matchesUploadExclude(path, *patterns);
  if (validateSegmentGlob(pattern)) (void)segmentGlobMatches(pattern, path);
  return 0;
}
