#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "cli/app.h"

namespace netdrift::cli {

namespace {
// Values past 64 bits come only of an absurd answer (a total of 1 byte, a negative use): they
// are shown as the nearest that JSON readers take.
std::int64_t clamped(__int128 v) {
  return static_cast<std::int64_t>(
      std::clamp<__int128>(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()));
}
}  // namespace

base::OrderedJSON quotaJSON(const baidu::Quota& q) {
  base::OrderedJSON j = base::OrderedJSON::object();
  j["total"] = q.total;
  j["used"] = q.used;
  j["free"] = clamped(std::max<__int128>(static_cast<__int128>(q.total) - q.used, 0));
  j["percent"] = clamped(usedPercent(q.used, q.total));
  return j;
}

std::unique_ptr<Command> Application::quotaCommand() {
  auto cmd = std::make_unique<Command>("quota", "查看网盘容量");
  auto json = std::make_shared<bool>(false);
  cmd->boolFlag(*json, "json", 0, "输出 JSON");
  cmd->run = [this, json](Command& self, const std::vector<std::string>&) -> base::Status {
    auto c = client();
    if (!c) return base::fail(c.error());
    auto q = (*c)->quota(self.context());
    if (!q) return base::fail(q.error());
    if (*json) return printJSON(quotaJSON(*q));
    // The line is the whole result: a run that could not write it has failed.
    return writeStdout(fmt::format("已用 {} / 总计 {} ({}%)\n", formatBytes(q->used), formatBytes(q->total),
                                   usedPercent(q->used, q->total)));
  };
  return cmd;
}

}  // namespace netdrift::cli
