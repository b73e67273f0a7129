// The last line of a tree upload or download: what was moved, left alone, skipped and failed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace netdrift::cli {

struct TreeCounts {
  std::int64_t files = 0, bytes = 0, unchanged = 0, directories = 0, skipped = 0, failed = 0;

  // The same counts of either direction's summary.
  template <typename Summary>
  static TreeCounts of(const Summary& s) {
    return {s.files, s.bytes, s.unchanged, s.directories, s.skipped, s.failed};
  }
  bool any() const { return files > 0 || unchanged > 0 || directories > 0 || skipped > 0 || failed > 0; }
};

// "完成：成功<verb> …" with a newline. The count of unchanged files appears only when they were
// looked for, so that a run without --skip-unchanged prints what it always has.
std::string treeSummaryText(std::string_view verb, const TreeCounts& c, bool withUnchanged);

}  // namespace netdrift::cli
