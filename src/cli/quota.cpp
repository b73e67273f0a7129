#include <cstdio>

#include <fmt/format.h>

#include "cli/app.h"

namespace netdrift::cli {

std::unique_ptr<Command> application::quotaCommand() {
  auto cmd = std::make_unique<Command>("quota", "查看网盘容量");
  cmd->run = [this](Command& self, const std::vector<std::string>&) -> base::Status {
    auto c = client();
    if (!c) return base::fail(c.error());
    auto q = (*c)->Quota(self.context());
    if (!q) return base::fail(q.error());
    // The line is the whole result: a run that could not write it has failed.
    return writeStdout(fmt::format("已用 {} / 总计 {} ({}%)\n", formatBytes(q->Used), formatBytes(q->Total),
                                   usedPercent(q->Used, q->Total)));
  };
  return cmd;
}

}  // namespace netdrift::cli
