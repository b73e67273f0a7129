// The mount command: the remote tree as a local FUSE file system.
#include "cli/app.h"

namespace netdrift::cli {

namespace {

struct mountOptions {
  bool readOnly = false;
};

base::Status runMount(application&, Command&, const std::vector<std::string>&, const mountOptions&) {
  return base::fail(notAvailable("mount"));
}

}  // namespace

std::unique_ptr<Command> application::mountCommand() {
  auto cmd = std::make_unique<Command>("mount <挂载点>", "通过 FUSE 挂载百度网盘", exactArgs(1));
  cmd->completes = Completes::LocalFiles;
  auto opts = std::make_shared<mountOptions>();
  cmd->boolFlag(opts->readOnly, "read-only", 0, "只读挂载");
  cmd->run = [this, opts](Command& self, const std::vector<std::string>& args) {
    return runMount(*this, self, args, *opts);
  };
  return cmd;
}

}  // namespace netdrift::cli
