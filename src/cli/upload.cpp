// The upload command: a file or a whole directory tree, with exclude patterns.
#include "cli/app.h"

namespace netdrift::cli {

namespace {

struct uploadOptions {
  std::vector<std::string> excludes;
};

base::Status runUpload(application&, Command&, const std::vector<std::string>&, const uploadOptions&) {
  return base::fail(notAvailable("upload"));
}

}  // namespace

std::unique_ptr<Command> application::uploadCommand() {
  auto cmd = std::make_unique<Command>("upload <本地路径> <远端路径>", "上传文件或递归上传目录", exactArgs(2));
  cmd->completes = Completes::LocalFiles;
  auto opts = std::make_shared<uploadOptions>();
  cmd->stringArrayFlag(opts->excludes, "exclude", 0, "排除源目录中的 glob（可重复，支持 **）");
  cmd->run = [this, opts](Command& self, const std::vector<std::string>& args) {
    return runUpload(*this, self, args, *opts);
  };
  return cmd;
}

}  // namespace netdrift::cli
