// The commands that work on single remote paths. Each run action is one function below.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "baidu/ranged.h"
#include "base/outside_text.h"
#include "cli/app.h"
#include "cli/output.h"
#include "cli/progress.h"

namespace netdrift::cli {

namespace {

struct lsOptions {
  bool json = false;
};

struct rmOptions {
  bool recursive = false;
};

// How `cat` and `download` move the bytes.
struct transferOptions {
  int connections = 1;    // above 1: ranges over that many connections at once
  bool progress = false;  // download only
};

constexpr int kMaxConnections = 16;
// A download is cut into ranges of 4 to 64 MiB (about two per connection); `cat` keeps its
// ranges at 4 MiB, since it holds up to two of them per connection in memory while they wait
// for their turn on standard output, and the one being written: 8 connections hold at most
// 68 MiB.
constexpr std::int64_t kMinRange = std::int64_t{4} << 20;
constexpr std::int64_t kMaxDownloadRange = std::int64_t{64} << 20;
constexpr size_t kCatWindowPerConnection = 2;

base::Status checkConnections(int connections) {
  if (connections < 1 || connections > kMaxConnections)
    return base::fail(fmt::format("--connections must be between 1 and {}", kMaxConnections));
  return {};
}

// The ranges a file is fetched in, or none when one stream is asked for or the file is too
// small to be worth splitting.
std::vector<baidu::ByteRange> parallelRanges(const baidu::File& file, int connections, std::int64_t chunk) {
  if (connections <= 1 || file.Size < 2 * kMinRange) return {};
  return baidu::splitRanges(file.Size, chunk);
}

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
      if (fd == STDOUT_FILENO || fd == STDERR_FILENO) endIfClosedPipe(errno);
      return base::fail(osError("write", name, errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Copies the whole content of `file` to `fd`, held to the entry's size: the service's answers
// have been seen to end early or run on without any transport error, and a file that is silently
// too short or too long is worse than a failed command. Bytes past the size are never written.
base::Status copyWholeFile(base::HttpResponse& from, const baidu::File& file, int fd, std::string_view name,
                           const std::function<void(std::int64_t)>& onBytes = {}) {
  const std::int64_t want = file.Size;
  if (auto announced = from.header("Content-Length"); !announced.empty()) {
    std::int64_t length = 0;
    auto [end, ec] = std::from_chars(announced.data(), announced.data() + announced.size(), length);
    if (ec == std::errc() && end == announced.data() + announced.size() && length != want)
      return base::fail(fmt::format("download {}: the answer announces {} bytes, expected {}", file.Path, length, want));
  }
  constexpr size_t kChunk = 256 << 10;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  std::int64_t got = 0;
  for (;;) {
    // One byte more than the rest is asked for, so that a body running past the size shows.
    const std::int64_t rest = want > got ? want - got : 0;
    auto n = from.read(buf.get(), static_cast<size_t>(std::min<std::int64_t>(rest + 1, kChunk)));
    if (!n) return base::fail(n.error());
    if (*n == 0) break;
    const auto keep = static_cast<size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(*n), rest));
    if (auto st = writeAll(fd, buf.get(), keep, name); !st) return st;
    if (onBytes) onBytes(static_cast<std::int64_t>(keep));
    got += static_cast<std::int64_t>(*n);
    if (got > want) return base::fail(fmt::format("download {}: got more than {} bytes, expected {}", file.Path, want, want));
  }
  if (got != want) return base::fail(fmt::format("download {}: got {} bytes, expected {}", file.Path, got, want));
  return {};
}

// Closes the stream, if there is one, on every way out.
struct StreamCloser {
  base::HttpResponse* stream;
  ~StreamCloser() {
    if (stream) stream->close();
  }
};

// A name as a terminal may show it: a control character (C0, DEL, C1) would move the cursor,
// change colours or split the line, so each shows as "?". Pipes get the name as it is.
std::string terminalName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // No increment in the header: each branch advances by what it consumed. A control of several
  // bytes gives a single "?", and other bytes are copied one by one, so multi-byte characters come
  // through whole. ESC followed by "[2J" becomes "?[2J", which the terminal prints as plain text.
  for (size_t i = 0; i < name.size();) {
    if (const size_t control = base::controlCharacterAt(name, i); control > 0) {
      out.push_back('?');
      i += control;
    } else {
      out.push_back(name[i++]);
    }
  }
  return out;
}

base::Status runLs(application& app, Command& self, const std::vector<std::string>& args, const lsOptions& opts) {
  auto c = app.client();
  if (!c) return base::fail(c.error());
  std::vector<baidu::SkippedEntry> skipped;
  auto files = (*c)->List(self.context(), args.empty() ? "/" : args[0], skipped);
  if (!files) return base::fail(files.error());
  // Skipped entries are warnings on standard error, so the listing or JSON on standard output
  // stays parseable and the command can still succeed.
  for (const auto& entry : skipped)
    writeStderr(fmt::format("警告: 跳过无法显示的条目 {}: {}\n", base::quote(entry.name), entry.reason));
  if (opts.json) {
    // In slices: the text of a large directory is several times the size of its records.
    auto toStdout = [](std::string_view piece) { return writeAll(STDOUT_FILENO, piece.data(), piece.size(), "/dev/stdout"); };
    if (auto st = baidu::writeFiles(*files, 2, 256 * 1024, toStdout); !st) return st;
    return toStdout("\n");
  }
  // Asked once for the whole listing. Only a terminal gets the replaced names; a script reading a
  // pipe needs the real ones to pass back as paths.
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  std::string out;
  for (const auto& f : *files) {
    // The size is right-aligned in 12 columns: 1234 gets eight spaces before it. A longer number
    // is not cut, it only pushes the rest of its row to the right.
    out += fmt::format("{} {:>12} {} {}\n", f.IsDirectory() ? "d" : "-", f.Size, f.ModTime().formatDateTime(),
                       terminal ? terminalName(f.Name()) : f.Name());
  }
  // A listing that did not reach its reader is a failure, as for the JSON form.
  return writeAll(STDOUT_FILENO, out.data(), out.size(), "/dev/stdout");
}

base::Status runStat(application& app, Command& self, const std::vector<std::string>& args) {
  auto c = app.client();
  if (!c) return base::fail(c.error());
  auto f = (*c)->Stat(self.context(), args[0]);
  if (!f) return base::fail(f.error());
  return printJSON(f->toJSON());
}

// Standard output gets the ranges in order through a reorder buffer, while the workers fetch
// the next ones.
base::Status catInParallel(const base::Context& ctx, baidu::Client& client, const baidu::File& file,
                           const std::vector<baidu::ByteRange>& ranges, int connections) {
  baidu::reorderBuffer buffer(ranges, kCatWindowPerConnection * static_cast<size_t>(connections));
  const base::Context fetchCtx = ctx.withCancel();
  baidu::FetchOptions options;
  options.connections = connections;
  base::Status fetched;
  std::jthread fetcher([&] {
    fetched = baidu::FetchRanges(fetchCtx, client, file, ranges, buffer, options);
    if (!fetched) buffer.abandon(fetched.error());
  });
  auto stop = [&](base::Status result) {
    fetchCtx.cancel();
    fetcher.join();
    return result;
  };
  std::fflush(stdout);
  for (;;) {
    auto part = buffer.next(ctx);
    if (!part) return stop(base::fail(part.error()));
    if (!*part) break;
    if (auto st = writeAll(STDOUT_FILENO, (*part)->data.get(), (*part)->size, "/dev/stdout"); !st) return stop(st);
    buffer.recycle(std::move(**part));
  }
  fetcher.join();
  return fetched;
}

base::Status runCat(application& app, Command& self, const std::vector<std::string>& args,
                    const transferOptions& opts) {
  if (auto st = checkConnections(opts.connections); !st) return st;
  auto c = app.client();
  if (!c) return base::fail(c.error());
  auto f = (*c)->Stat(self.context(), args[0]);
  if (!f) return base::fail(f.error());
  if (auto ranges = parallelRanges(*f, opts.connections, kMinRange); !ranges.empty())
    return catInParallel(self.context(), **c, *f, ranges, opts.connections);
  auto body = (*c)->Open(self.context(), *f, 0, 0);
  if (!body) return base::fail(body.error());
  StreamCloser closer{body->get()};
  std::fflush(stdout);
  return copyWholeFile(**body, *f, STDOUT_FILENO, "/dev/stdout");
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
  // The lookup comes first to learn whether the target is a directory. A path that cannot be
  // looked up fails here, before Delete is called.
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

const char* fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "special file";
}

// The path that a download replaces: `target` itself or, through symbolic links, the file they
// lead to, so that a link stays and what it names gets the new content. Anything there but a
// regular file is refused: the rename would silently swap a pipe, a device node or a directory
// for a plain file. A path that does not exist (yet) is left to the steps that create it, unless
// a link leads there: a dangling link would have the download create its target's missing
// directories anywhere the link points.
base::Result<std::string> downloadTarget(const std::string& target) {
  constexpr int kMaxLinks = 40;  // as the kernel's own limit on a path's symbolic links
  std::string path = target;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        if (links == 0) return path;
        return base::fail(fmt::format("refusing to download to {}: it is a symbolic link to {}, which does not exist",
                                      target, path));
      }
      return base::fail(osError("stat", path, errno));
    }
    if (S_ISREG(st.st_mode)) return path;
    if (!S_ISLNK(st.st_mode))
      return base::fail(
          fmt::format("refusing to download to {}: it is a {}, not a regular file", target, fileKind(st.st_mode)));
    if (links == kMaxLinks) return base::fail(osError("stat", target, ELOOP));
    std::error_code ec;
    std::filesystem::path next = std::filesystem::read_symlink(path, ec);
    if (ec) return base::fail(osError("readlink", path, ec.value()));
    path = next.is_absolute() ? next.string() : (std::filesystem::path(path).parent_path() / next).string();
  }
}

// Makes a rename in `dir` durable: without it a crash soon after can bring the old file back.
base::Status syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::fail(osError("open", dir, errno));
  const bool ok = ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok) return base::fail(osError("fsync", dir, err));
  return {};
}

// Takes fetched ranges into the temporary file, each batch at its own offset.
class fileRangeSink final : public baidu::RangeSink {
 public:
  fileRangeSink(int fd, std::string_view name) : fd_(fd), name_(name) {}

  base::Status write(size_t, std::int64_t offset, const char* data, size_t size) override {
    while (size > 0) {
      const ssize_t n = ::pwrite(fd_, data, size, offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::fail(osError("write", name_, errno));
      }
      data += n;
      size -= static_cast<size_t>(n);
      offset += n;
    }
    return {};
  }

 private:
  int fd_;
  std::string_view name_;
};

base::Status runDownload(application& app, Command& self, const std::vector<std::string>& args,
                         const transferOptions& opts) {
  if (auto st = checkConnections(opts.connections); !st) return st;
  auto c = app.client();
  if (!c) return base::fail(c.error());
  // Checked before any request, so that a refused target costs no transfer.
  auto resolved = downloadTarget(args[1]);
  if (!resolved) return base::fail(resolved.error());
  const std::string target = *resolved;
  auto f = (*c)->Stat(self.context(), args[0]);
  if (!f) return base::fail(f.error());
  const auto ranges =
      parallelRanges(*f, opts.connections, baidu::rangeChunkSize(f->Size, opts.connections, kMinRange, kMaxDownloadRange));
  // One stream is opened before the temporary file is made, so that a refused download leaves
  // nothing behind; ranges are requested by the workers once the file is there.
  std::unique_ptr<base::HttpResponse> body;
  if (ranges.empty()) {
    auto opened = (*c)->Open(self.context(), *f, 0, 0);
    if (!opened) return base::fail(opened.error());
    body = std::move(*opened);
  }
  StreamCloser closeOnExit{body.get()};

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

  std::optional<progressLine> progress;
  if (opts.progress)
    progress.emplace([](std::string_view text) { writeStderr(text); }, f->Size);
  std::function<void(std::int64_t)> onBytes;
  if (progress) onBytes = [&progress](std::int64_t n) { progress->add(n); };

  std::vector<base::Error> errs;
  base::Status copied;
  if (body) {
    copied = copyWholeFile(*body, *f, fd, tmp, onBytes);
  } else {
    fileRangeSink sink(fd, tmp);
    baidu::FetchOptions options;
    options.connections = opts.connections;
    options.onBytes = onBytes;
    copied = baidu::FetchRanges(self.context(), **c, *f, ranges, sink, options);
  }
  if (progress) progress->finish();
  if (!copied) errs.push_back(copied.error());
  // The content must be on disk before the rename makes it the file: otherwise a crash can leave
  // the new name over an empty or partial file where the old one was intact.
  else if (::fsync(fd) != 0) errs.push_back(osError("fsync", tmp, errno));
  if (::close(fd) != 0) errs.push_back(osError("close", tmp, errno));
  if (!errs.empty()) return base::fail(base::join(errs));
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return base::fail(base::Error::New(fmt::format("rename {} {}: {}", tmp, target, osErrorText(errno))));
  return syncDirectory(dir);
}

}  // namespace

std::unique_ptr<Command> application::lsCommand() {
  auto cmd = std::make_unique<Command>("ls [远端目录]", "列出远端目录", maximumArgs(1));
  // Shared ownership: the flag writes into this object while the arguments are parsed, and `run`
  // reads it after this function has returned. The other commands with flags do the same. `run`
  // also keeps `this`, so the application must outlive its commands.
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
  // Shares its options type with download but registers no progress flag, so `progress` stays
  // false.
  auto opts = std::make_shared<transferOptions>();
  cmd->intFlag(opts->connections, "connections", 0, "同时使用的连接数 (1-16)，大于 1 时分段并行下载");
  cmd->run = [this, opts](Command& self, const std::vector<std::string>& args) {
    return runCat(*this, self, args, *opts);
  };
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

// The common body of mv and cp, which differ only in the client call passed as `operation`. The
// lambda keeps its own copy of it, as the parameter is gone by the time the command runs.
std::unique_ptr<Command> application::manageCommand(const std::string& name, const std::string& description,
                                                     manageOperation operation) {
  auto cmd = std::make_unique<Command>(name + " <源路径> <目标路径>", description, exactArgs(2));
  cmd->run = [this, operation](Command& self, const std::vector<std::string>& args) -> base::Status {
    // The client is made when the command runs, not when it is built, so a client that cannot be
    // created does not stop the other commands from being set up.
    auto c = client();
    if (!c) return base::fail(c.error());
    return operation(self.context(), **c, args[0], args[1]);
  };
  return cmd;
}

std::unique_ptr<Command> application::downloadCommand() {
  auto cmd = std::make_unique<Command>("download <远端文件> <本地文件>", "下载远端文件", exactArgs(2));
  cmd->completes = Completes::LocalFiles;
  auto opts = std::make_shared<transferOptions>();
  cmd->intFlag(opts->connections, "connections", 0, "同时使用的连接数 (1-16)，大于 1 时分段并行下载");
  cmd->boolFlag(opts->progress, "progress", 0, "在标准错误上显示进度");
  cmd->run = [this, opts](Command& self, const std::vector<std::string>& args) {
    return runDownload(*this, self, args, *opts);
  };
  return cmd;
}

}  // namespace netdrift::cli
