// The command program: the command tree with every command's flags, the client factory and
// the helpers that all commands share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "baidu/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/command.h"
#include "cli/output.h"
#include "config/config.h"

namespace netdrift::cli {

inline constexpr const char* kVersion = "v1.0.1";

// The Client operation behind mv and cp: (context, client, source, target).
using ManageOperation =
    std::function<base::Status(const base::Context&, baidu::Client&, const std::string&, const std::string&)>;

// How long a request of mount or serve waits for a token renewal held elsewhere before it fails.
inline constexpr std::chrono::seconds kRequestTokenWait{10};

class Application {
 public:
  // Bound to the persistent --config flag.
  std::string configPath;
  // How long a call waits for a token renewal that another process holds; 0 waits until the
  // command is ended. Commands that answer requests (mount, serve) set a bound before client().
  std::chrono::milliseconds tokenWait{0};
  // Bound to the persistent --bwlimit flag: the process's cap on bytes per second.
  std::string bandwidthLimit;

  // The root with all subcommands attached; computes the default of --config.
  std::unique_ptr<Command> command();

  std::unique_ptr<Command> configCommand();
  std::unique_ptr<Command> authCommand();
  std::unique_ptr<Command> lsCommand();
  std::unique_ptr<Command> statCommand();
  std::unique_ptr<Command> catCommand();
  std::unique_ptr<Command> mkdirCommand();
  std::unique_ptr<Command> rmCommand();
  std::unique_ptr<Command> mvCommand();
  std::unique_ptr<Command> cpCommand();
  std::unique_ptr<Command> manageCommand(const std::string& name, const std::string& description,
                                         ManageOperation operation);
  std::unique_ptr<Command> uploadCommand();
  std::unique_ptr<Command> downloadCommand();
  std::unique_ptr<Command> quotaCommand();
  std::unique_ptr<Command> mountCommand();
  std::unique_ptr<Command> serveCommand();

  // Loads the configuration at configPath, requires a token and builds the Client with a
  // saver that writes every new token back to that file.
  base::Result<std::shared_ptr<baidu::Client>> client();
  // A Client over an already loaded configuration whose every new token is written back to
  // the file at configPath (the loaded record with the tokens replaced).
  std::shared_ptr<baidu::Client> clientSavingTokens(config::Config loaded);

 private:
  // Installs the --bwlimit caps once, before the first transfer; its parse error otherwise.
  base::Status applyBandwidthLimit();
  bool bandwidthLimitApplied_ = false;
};

// How this program waits for the configuration lock: the holder names `purpose`, and a wait
// says so on standard error after two seconds.
config::LockWait tokenLockWait(std::string purpose = "a token renewal");

// The value as JSON, indented by two spaces, and a line feed on standard output.
base::Status printJSON(const base::OrderedJSON& value);

// "1023 B", "1.2 KiB", "1024.0 KiB", "1.0 MiB", ...
std::string formatBytes(std::int64_t n);

// The percentage that quota shows: used*100/total truncated, 0 when total is below 1.
// Exact for every pair of 64-bit values (the product does not fit 64 bits).
__int128 usedPercent(std::int64_t used, std::int64_t total);

// quota --json: {"total", "used", "free", "percent"} in bytes and the percentage above; free
// space is never below 0.
base::OrderedJSON quotaJSON(const baidu::Quota& quota);

}  // namespace netdrift::cli
