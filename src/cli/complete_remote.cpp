#include "cli/complete_remote.h"

#include <cstdlib>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "base/outside_text.h"
#include "cli/app.h"
#include "cli/output.h"
#include "config/config.h"

namespace netdrift::cli {

namespace {

// The directory to list for `prefix`: what stands before its last "/" ("/" when nothing does).
std::string remoteCompletionDirectory(std::string_view prefix) {
  size_t slash = prefix.rfind('/');
  if (slash == std::string_view::npos) return "/";
  return std::string(prefix.substr(0, slash + 1));
}

// A shell reads one candidate per line, and a control character would reach the terminal.
bool fitsOneLine(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i)
    if (base::controlCharacterAt(name, i) > 0) return false;
  return true;
}

// The entries of that directory that continue `prefix`, each written as the prefix's directory
// part followed by the name, with "/" after a directory. Names that start with "." come only
// when the typed name does, as in a shell's own file completion; names that cannot stand on
// one line of a shell's list are left out.
std::vector<std::string> remoteCandidates(std::string_view prefix, const std::vector<baidu::File>& entries) {
  const std::string directory = prefix.rfind('/') == std::string_view::npos ? "" : remoteCompletionDirectory(prefix);
  const std::string_view typed = prefix.substr(directory.size());
  const bool dotted = !typed.empty() && typed[0] == '.';
  std::vector<std::string> out;
  for (const baidu::File& f : entries) {
    const std::string name = f.name();
    if (name.empty() || name.rfind(typed, 0) != 0 || !fitsOneLine(name)) continue;
    if (name[0] == '.' && !dotted) continue;
    out.push_back(directory + name + (f.isDirectory() ? "/" : ""));
  }
  return out;
}

std::vector<baidu::File> listForCompletion(const base::Context& ctx, const config::Config& loaded,
                                           const std::string& directory) {
  config::Config cfg = loaded;
  // The refresh token works once: a renewal cut off by the time limit could spend it with
  // the new pair lost. A completion uses the access token in force, and with none it has none.
  cfg.refreshToken.clear();
  auto client = baidu::Client::create(cfg);
  std::vector<baidu::SkippedEntry> skipped;
  auto files = client->list(ctx, directory, skipped);
  if (!files) return {};
  return std::move(*files);
}

base::Status runCompleteRemote(Application& app, Command& self, const std::vector<std::string>& args) {
  // Whatever goes wrong, the shell gets no candidates and no text: an error line would land
  // in the middle of the user's command line.
  if (args.size() != 1) return {};
  auto loaded = config::load(app.configPath);
  if (!loaded || !loaded->validate(true)) return {};

  // Remote paths are written from the root: an empty word starts there.
  const std::string prefix = args[0].empty() ? "/" : args[0];
  const base::Context ctx = self.context().withTimeout(kRemoteCompletionLimit);
  // The listing runs beside this thread, so that a call that overstays the limit (a name
  // lookup, a connection that ignores the cancellation) cannot hold the shell: past the
  // limit the process ends at once with nothing written.
  auto listing = std::async(std::launch::async, [&ctx, &loaded, prefix] {
    return listForCompletion(ctx, *loaded, remoteCompletionDirectory(prefix));
  });
  if (listing.wait_for(kRemoteCompletionLimit + std::chrono::milliseconds(200)) != std::future_status::ready)
    std::_Exit(0);

  std::string out;
  for (const std::string& candidate : remoteCandidates(prefix, listing.get())) out += candidate + "\n";
  (void)writeStdout(out);
  return {};
}

}  // namespace

std::unique_ptr<Command> completeRemoteCommand(Application& app) {
  auto cmd = std::make_unique<Command>(std::string(kCompleteRemoteName) + " <前缀>", "补全远端路径（供补全脚本调用）");
  cmd->hidden = true;
  cmd->run = [&app](Command& self, const std::vector<std::string>& args) { return runCompleteRemote(app, self, args); };
  return cmd;
}

void completeRemoteArguments(Command& root) {
  struct Arguments {
    const char* command;
    std::vector<Completes> byPosition;  // the last one holds for the arguments after it
  };
  const Arguments table[] = {
      {"ls", {Completes::RemotePaths}},
      {"stat", {Completes::RemotePaths}},
      {"cat", {Completes::RemotePaths}},
      {"mkdir", {Completes::RemotePaths}},
      {"rm", {Completes::RemotePaths}},
      {"mv", {Completes::RemotePaths}},
      {"cp", {Completes::RemotePaths}},
      {"download", {Completes::RemotePaths, Completes::LocalFiles}},
      {"upload", {Completes::LocalFiles, Completes::RemotePaths}},
  };
  for (const Arguments& a : table)
    if (Command* c = root.find(a.command)) c->completesByPosition = a.byPosition;
}

}  // namespace netdrift::cli
