#include <fmt/format.h>

#include <cstdio>

#include "cli/app.h"

namespace netdrift::cli {

std::unique_ptr<Command> Application::quotaCommand() {
  auto cmd = std::make_unique<Command>("quota", "查看网盘容量");
  cmd->run = [this](Command& self, const std::vector<std::string>&) -> base::Status {
    auto c = client();
    if (!c) return base::fail(c.error());
    auto q = (*c)->quota(self.context());
    if (!q) return base::fail(q.error());
    // The line is the whole result: a run that could not write it has failed.
    return writeStdout(fmt::format("已用 {} / 总计 {} ({}%)\n", formatBytes(q->used), formatBytes(q->total),
                                   usedPercent(q->used, q->total)));
  };
  return cmd;
}

}  // namespace netdrift::cli
