#include "cli/tree_summary.h"

#include <fmt/format.h>

#include "cli/app.h"

namespace netdrift::cli {

std::string treeSummaryText(std::string_view verb, const TreeCounts& c, bool withUnchanged) {
  const std::string unchanged = withUnchanged ? fmt::format("未改动 {} 个文件，", c.unchanged) : "";
  return fmt::format("完成：成功{} {} 个文件（{}），{}处理 {} 个目录，跳过 {} 项，失败 {} 个文件\n", verb, c.files,
                     formatBytes(c.bytes), unchanged, c.directories, c.skipped, c.failed);
}

}  // namespace netdrift::cli
