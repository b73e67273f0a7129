// Header blocks as a server sends them: any bytes parse or are refused without harm, and what
// parses holds together (a status, a status line that starts with it, fields without line ends).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/http_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace netdrift::base;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto block = parseHeaderBlock(bytes);
  if (!block) return 0;
  if (block->status <= 0) std::abort();
  if (block->statusLine.rfind(std::to_string(block->status), 0) != 0) std::abort();
  if (block->redirects && (block->status < 300 || block->status >= 400)) std::abort();
  for (const auto& [name, value] : block->fields) {
    if (name.find('\n') != std::string::npos || value.find('\n') != std::string::npos) std::abort();
    if (name.find(':') != std::string::npos) std::abort();
  }
  return 0;
}
