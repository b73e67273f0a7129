// The configuration file's text: whatever decodes encodes again, and the encoding reads back
// to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace netdrift::config;
  auto record = decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!record) return 0;
  auto text = encode(*record);
  if (!text) return 0;  // a value the file format cannot hold (a time out of range) is an error, not a crash
  auto again = decode(*text);
  if (!again) std::abort();
  auto textAgain = encode(*again);
  if (!textAgain || *textAgain != *text) std::abort();
  return 0;
}
