// Outside texts on their way into errors: a held secret never survives, no control character
// does either, and the length stays near the limit.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/outside_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace netdrift::base;
  // None of its letters can come out of an escape or the redaction marker.
  const std::string secret = "QZWKJQZWKJ";
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string out = outsideText(text, {secret}, 256);
  if (out.find(secret) != std::string::npos) std::abort();
  for (unsigned char c : out)
    if (c < 0x20 || c == 0x7F) std::abort();
  if (out.size() > 256 + 64) std::abort();
  return 0;
}
