// The commands that work on single remote paths. Each run action is one function below.
#include "cli/app.h"

namespace netdrift::cli {

namespace {

struct lsOptions {
  bool json = false;
};

struct rmOptions {
  bool recursive = false;
};

base::Status runLs(application&, Command&, const std::vector<std::string>&, const lsOptions&) {
  return base::fail(notAvailable("ls"));
}

base::Status runStat(application&, Command&, const std::vector<std::string>&) {
  return base::fail(notAvailable("stat"));
}

base::Status runCat(application&, Command&, const std::vector<std::string>&) {
  return base::fail(notAvailable("cat"));
}

base::Status runMkdir(application&, Command&, const std::vector<std::string>&) {
  return base::fail(notAvailable("mkdir"));
}

base::Status runRm(application&, Command&, const std::vector<std::string>&, const rmOptions&) {
  return base::fail(notAvailable("rm"));
}

base::Status runDownload(application&, Command&, const std::vector<std::string>&) {
  return base::fail(notAvailable("download"));
}

}  // namespace

std::unique_ptr<Command> application::lsCommand() {
  auto cmd = std::make_unique<Command>("ls [远端目录]", "列出远端目录", maximumArgs(1));
  auto opts = std::make_shared<lsOptions>();
  cmd->boolFlag(opts->json, "json", 0, "输出 JSON");
  cmd->run = [this, opts](Command& self, const std::vector<std::string>& args) { return runLs(*this, self, args, *opts); };
  return cmd;
}

std::unique_ptr<Command> application::statCommand() {
  auto cmd = std::make_unique<Command>("stat <远端路径>", "查看远端文件元数据", exactArgs(1));
  cmd->run = [this](Command& self, const std::vector<std::string>& args) { return runStat(*this, self, args); };
  return cmd;
}

std::unique_ptr<Command> application::catCommand() {
  auto cmd = std::make_unique<Command>("cat <远端文件>", "输出远端文件", exactArgs(1));
  cmd->run = [this](Command& self, const std::vector<std::string>& args) { return runCat(*this, self, args); };
  return cmd;
}

std::unique_ptr<Command> application::mkdirCommand() {
  auto cmd = std::make_unique<Command>("mkdir <远端目录>", "创建远端目录", exactArgs(1));
  cmd->run = [this](Command& self, const std::vector<std::string>& args) { return runMkdir(*this, self, args); };
  return cmd;
}

std::unique_ptr<Command> application::rmCommand() {
  auto cmd = std::make_unique<Command>("rm <远端路径>", "删除远端文件或目录", exactArgs(1));
  auto opts = std::make_shared<rmOptions>();
  cmd->boolFlag(opts->recursive, "recursive", 'r', "递归删除目录");
  cmd->run = [this, opts](Command& self, const std::vector<std::string>& args) { return runRm(*this, self, args, *opts); };
  return cmd;
}

// Move and Copy of the client arrive with the file-management work; until then the two
// commands exist with their arguments and answer that they are not available.
std::unique_ptr<Command> application::mvCommand() {
  return manageCommand("mv", "移动或重命名远端路径", nullptr);
}

std::unique_ptr<Command> application::cpCommand() {
  return manageCommand("cp", "复制远端路径", nullptr);
}

std::unique_ptr<Command> application::manageCommand(const std::string& name, const std::string& description,
                                                     manageOperation operation) {
  auto cmd = std::make_unique<Command>(name + " <源路径> <目标路径>", description, exactArgs(2));
  cmd->run = [this, name, operation](Command& self, const std::vector<std::string>& args) -> base::Status {
    if (!operation) return base::fail(notAvailable(name));
    auto c = client();
    if (!c) return base::fail(c.error());
    return operation(self.context(), **c, args[0], args[1]);
  };
  return cmd;
}

std::unique_ptr<Command> application::downloadCommand() {
  auto cmd = std::make_unique<Command>("download <远端文件> <本地文件>", "下载远端文件", exactArgs(2));
  cmd->completes = Completes::LocalFiles;
  cmd->run = [this](Command& self, const std::vector<std::string>& args) { return runDownload(*this, self, args); };
  return cmd;
}

}  // namespace netdrift::cli
