// The commands that work on single remote paths. Each run action is one function below.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "cli/app.h"

namespace netdrift::cli {

namespace {

struct lsOptions {
  bool json = false;
};

struct rmOptions {
  bool recursive = false;
};

std::string osErrorText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// An operating system error in the form "op path: reason".
base::Error osError(std::string_view op, std::string_view path, int err) {
  return base::Error::New(fmt::format("{} {}: {}", op, path, osErrorText(err)));
}

base::Status writeAll(int fd, const char* data, size_t size, std::string_view name) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(osError("write", name, errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Copies the stream to `fd` through one fixed buffer until the stream ends.
base::Status copyStream(base::HttpResponse& from, int fd, std::string_view name) {
  constexpr size_t kChunk = 256 << 10;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    auto n = from.read(buf.get(), kChunk);
    if (!n) return base::fail(n.error());
    if (*n == 0) return {};
    if (auto st = writeAll(fd, buf.get(), *n, name); !st) return st;
  }
}

// Closes the stream on every way out.
struct StreamCloser {
  base::HttpResponse& stream;
  ~StreamCloser() { stream.close(); }
};

base::Status runLs(application& app, Command& self, const std::vector<std::string>& args, const lsOptions& opts) {
  auto c = app.client();
  if (!c) return base::fail(c.error());
  auto files = (*c)->List(self.context(), args.empty() ? "/" : args[0]);
  if (!files) return base::fail(files.error());
  if (opts.json) {
    // In slices: the text of a large directory is several times the size of its records.
    auto toStdout = [](std::string_view piece) { return writeAll(STDOUT_FILENO, piece.data(), piece.size(), "/dev/stdout"); };
    if (auto st = baidu::writeFiles(*files, 2, 256 * 1024, toStdout); !st) return st;
    return toStdout("\n");
  }
  std::string out;
  for (const auto& f : *files) {
    out += fmt::format("{} {:>12} {} {}\n", f.IsDirectory() ? "d" : "-", f.Size, f.ModTime().format("2006-01-02 15:04:05"),
                       f.Name());
  }
  // Table lines whose write fails are not reported.
  (void)writeAll(STDOUT_FILENO, out.data(), out.size(), "/dev/stdout");
  return {};
}

base::Status runStat(application& app, Command& self, const std::vector<std::string>& args) {
  auto c = app.client();
  if (!c) return base::fail(c.error());
  auto f = (*c)->Stat(self.context(), args[0]);
  if (!f) return base::fail(f.error());
  return printJSON(f->toJSON());
}

base::Status runCat(application& app, Command& self, const std::vector<std::string>& args) {
  auto c = app.client();
  if (!c) return base::fail(c.error());
  auto f = (*c)->Stat(self.context(), args[0]);
  if (!f) return base::fail(f.error());
  auto body = (*c)->Open(self.context(), *f, 0, 0);
  if (!body) return base::fail(body.error());
  StreamCloser closer{**body};
  std::fflush(stdout);
  return copyStream(**body, STDOUT_FILENO, "/dev/stdout");
}

base::Status runMkdir(application& app, Command& self, const std::vector<std::string>& args) {
  auto c = app.client();
  if (!c) return base::fail(c.error());
  auto made = (*c)->Mkdir(self.context(), args[0]);
  if (!made) return base::fail(made.error());
  return {};
}

base::Status runRm(application& app, Command& self, const std::vector<std::string>& args, const rmOptions& opts) {
  auto c = app.client();
  if (!c) return base::fail(c.error());
  auto f = (*c)->Stat(self.context(), args[0]);
  if (!f) return base::fail(f.error());
  if (f->IsDirectory() && !opts.recursive) return base::fail("target is a directory; pass --recursive to delete it");
  return (*c)->Delete(self.context(), args[0]);
}

// Creates `dir` and its missing parents with mode 0755 (before the umask).
base::Status makeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail(base::Error::New(fmt::format("mkdir {}: {}", dir, osErrorText(ec.value()))));
  return {};
}

base::Status runDownload(application& app, Command& self, const std::vector<std::string>& args) {
  auto c = app.client();
  if (!c) return base::fail(c.error());
  auto f = (*c)->Stat(self.context(), args[0]);
  if (!f) return base::fail(f.error());
  auto body = (*c)->Open(self.context(), *f, 0, 0);
  if (!body) return base::fail(body.error());
  StreamCloser closer{**body};

  const std::string target = args[1];
  const auto slash = target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  if (auto st = makeDirs(dir); !st) return st;

  std::string tmp = dir + "/.netdrift-download-XXXXXX";
  int fd = ::mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return base::fail(osError("open", dir + "/.netdrift-download-*", errno));
  struct Remover {
    const std::string& path;
    ~Remover() { ::unlink(path.c_str()); }  // finds nothing after a successful rename
  } remover{tmp};

  std::vector<base::Error> errs;
  if (auto st = copyStream(**body, fd, tmp); !st) errs.push_back(st.error());
  if (::close(fd) != 0) errs.push_back(osError("close", tmp, errno));
  if (!errs.empty()) return base::fail(base::join(errs));
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return base::fail(base::Error::New(fmt::format("rename {} {}: {}", tmp, target, osErrorText(errno))));
  return {};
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

std::unique_ptr<Command> application::mvCommand() {
  return manageCommand("mv", "移动或重命名远端路径",
                       [](const base::Context& ctx, baidu::Client& c, const std::string& from, const std::string& to) {
                         return c.Move(ctx, from, to);
                       });
}

std::unique_ptr<Command> application::cpCommand() {
  return manageCommand("cp", "复制远端路径",
                       [](const base::Context& ctx, baidu::Client& c, const std::string& from, const std::string& to) {
                         return c.Copy(ctx, from, to);
                       });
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
