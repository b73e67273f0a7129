// A list answer as the service might send it: parsed in the request pipeline's way and as a
// page kept aside, and counted by the cheap bracket scan.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "baidu/listing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace netdrift::baidu;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)countListEntries(body);
  ListAnswerReader reader;
  (void)reader.scan(body);
  (void)reader.decode();
  for (const auto& f : reader.files()) (void)f.name();
  std::vector<File> kept;
  std::vector<SkippedEntry> skipped;
  (void)ListAnswerReader::parseKept(body, kept, skipped);
  ListAnswerReader deferring(1);
  (void)deferring.scan(body);
  deferring.keep(std::string(body));
  return 0;
}
