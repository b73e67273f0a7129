// One command of the program's command tree: its usage line, description, argument rule,
// flags and run action, parsed by CLI11 and helped by our own printer so that the texts stay
// exactly ours.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace CLI {
class App;
}

namespace netdrift::cli {

// How many positional arguments a command takes, checked after the flags were parsed and
// before the run action, so that a wrong count never reaches the configuration.
struct ArgRule {
  enum class Kind { Any, Exactly, AtMost };
  Kind kind = Kind::Any;
  int n = 0;

  base::Status check(const std::vector<std::string>& args) const;
};

inline ArgRule anyArgs() { return {}; }
inline ArgRule exactArgs(int n) { return {ArgRule::Kind::Exactly, n}; }
inline ArgRule maximumArgs(int n) { return {ArgRule::Kind::AtMost, n}; }

// What help and the completion scripts need to know about a flag.
struct FlagInfo {
  std::string name;         // without the dashes
  char shorthand = 0;       // 0 when none
  std::string type;         // "string", "int", "int64", "stringArray"; empty for a boolean
  std::string defaultText;  // as help shows it, empty when the default is the zero value
  std::string help;
  bool persistent = false;
  bool completesFiles = false;  // the value is a local path

  bool takesValue() const { return !type.empty(); }
};

class Command;
using RunFunc = std::function<base::Status(Command& cmd, const std::vector<std::string>& args)>;

// What a positional argument completes to in the shell scripts. Remote paths are asked of the
// program itself (a hidden command) while completing.
enum class Completes { Nothing, LocalFiles, CommandNames, RemotePaths };

class Command {
 public:
  Command(std::string use, std::string description, ArgRule rule = anyArgs());
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;          // the usage line; its first word is the name
  std::string description;  // one line
  ArgRule args;
  RunFunc run;          // empty for a command that only groups others
  std::string version;  // root only: enables -v/--version
  Completes completes = Completes::Nothing;
  // For commands whose arguments complete differently by position: the kind of each, the last
  // one holding for those after it. Empty: `completes` for every argument.
  std::vector<Completes> completesByPosition;
  bool hidden = false;

  std::string name() const;
  // "netdrift ls" for ls.
  std::string commandPath() const;

  Command& addCommand(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& commands() const { return children_; }
  Command* parent() const { return parent_; }
  Command& root();
  Command* find(const std::string& name) const;

  // Flags bound to the caller's storage; its current value is the default. The storage
  // must outlive the command (run actions capture it).
  void stringFlag(std::string& target, const std::string& name, char shorthand, const std::string& help);
  void intFlag(int& target, const std::string& name, char shorthand, const std::string& help);
  void int64Flag(std::int64_t& target, const std::string& name, char shorthand, const std::string& help);
  void boolFlag(bool& target, const std::string& name, char shorthand, const std::string& help);
  // Each use of the flag adds one value, never split.
  void stringArrayFlag(std::vector<std::string>& target, const std::string& name, char shorthand,
                       const std::string& help);
  // A string flag that every descendant accepts too, before or after its own name.
  void persistentStringFlag(std::string& target, const std::string& name, char shorthand, const std::string& help);

  // Shell completion offers local paths for this flag's value.
  void completeFilesFor(const std::string& name);

  // Whether the flag was given on the command line of this run.
  bool changed(const std::string& name) const;
  // This command's own flags as this run gave them: one name per use, in command-line order.
  std::vector<std::string> flagUses() const;

  const std::vector<FlagInfo>& localFlags() const { return flags_; }
  // The persistent flags of the ancestors, which this command accepts as well.
  std::vector<FlagInfo> inheritedFlags() const;
  // Every flag the command accepts, -h/--help and -v/--version included, sorted by name.
  std::vector<FlagInfo> allFlags() const;

  // The context of the run: the one given to the root's execute.
  const base::Context& context() const;

  // Help text: description, usage, subcommands sorted by name, flags with help and defaults.
  std::string help() const;

  // Root only: parses `args` (without the program name), checks the argument rule and runs
  // the chosen command with `ctx`. Help and version print to standard output.
  base::Status execute(const base::Context& ctx, const std::vector<std::string>& args);

 private:
  struct Binding;
  void prepare();
  FlagInfo& addFlagInfo(const std::string& name, char shorthand, std::string type, std::string defaultText,
                        const std::string& help);
  std::string flagSpec(const std::string& name, char shorthand) const;
  std::vector<FlagInfo> ownFlagsWithBuiltins() const;
  base::Status checkLeftovers() const;

  std::shared_ptr<CLI::App> app_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<FlagInfo> flags_;
  std::vector<std::unique_ptr<Binding>> bindings_;  // persistent flags, for the descendants
  std::vector<std::string> positionals_;
  bool helpFlag_ = false;
  bool versionFlag_ = false;
  bool prepared_ = false;
  std::optional<base::Context> ctx_;
};

// The pieces every root gets beside its own commands (added when it first executes):
// `help [command]` and `completion` with one subcommand per shell.
std::unique_ptr<Command> helpCommand();
std::unique_ptr<Command> completionCommand();

// Completion scripts for the tree under `root`.
std::string bashCompletion(const Command& root);
std::string zshCompletion(const Command& root);
std::string fishCompletion(const Command& root);

}  // namespace netdrift::cli
