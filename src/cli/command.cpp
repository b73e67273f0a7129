/*
 * Keeps a command tree in step with a tree of CLI11 parsers: adding a child or a flag updates both
 * the parser and the records that help is written from. execute() first lets prepare() finish the
 * tree, then parses, follows the chosen subcommands to the deepest one, reports words nobody took,
 * and only then prints help or the version or runs the command. Options write straight into the
 * caller's variables, so these must outlive the command and hold their defaults when the flag is
 * defined. The context given to execute() stays on the command it was called on, and descendants
 * reach it through their parents.
 */
#include "cli/command.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/format.h"
#include "cli/output.h"

namespace netdrift::cli {

// With Exactly and n = 2, one word gives "accepts 2 arg(s), received 1"; with AtMost and n = 2,
// zero to two words pass.
base::Status ArgRule::check(const std::vector<std::string>& given) const {
  int count = static_cast<int>(given.size());
  switch (kind) {
    case Kind::Any:
      return {};
    case Kind::Exactly:
      if (count != n) return base::fail(fmt::format("accepts {} arg(s), received {}", n, count));
      return {};
    case Kind::AtMost:
      if (count > n) return base::fail(fmt::format("accepts at most {} arg(s), received {}", n, count));
      return {};
  }
  return {};
}

// A persistent flag's storage, shared by the command that defines it and its descendants.
struct Command::Binding {
  FlagInfo info;
  // The caller's variable, not owned; prepare() binds an option of each descendant to it.
  std::string* target;
};

Command::Command(std::string useLine, std::string desc, ArgRule rule)
    : use(std::move(useLine)), description(std::move(desc)), args(rule) {
  // name() and description read the members, which are set by now; the parameters useLine and desc
  // have been moved from.
  app_ = std::make_shared<CLI::App>(description, name());
  // Help is printed by help() and errors by the entry point; CLI11 only parses. Words it
  // does not know are kept, so that checkLeftovers can word the error the way users of
  // subcommand tools expect.
  app_->set_help_flag();
  // Without this, an unknown word would make CLI11 throw during the parse and checkLeftovers would
  // never see it.
  app_->allow_extras();
  app_->add_flag("-h,--help", helpFlag_);
}

// Defined here because destroying bindings_ needs the complete Binding, which only this source
// file has.
Command::~Command() = default;

// The first word of the usage line: "check <源路径> <目标路径>" gives "check", and a line without a space
// is the name itself.
std::string Command::name() const {
  auto space = use.find(' ');
  return space == std::string::npos ? use : use.substr(0, space);
}

std::string Command::commandPath() const {
  if (!parent_) return name();
  return parent_->commandPath() + " " + name();
}

Command& Command::addCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  // The parser is shared, so it must be attached before the child is moved away on the next step.
  app_->add_subcommand(child->app_);
  children_.push_back(std::move(child));
  // The reference stays good as more children are added, since the list holds pointers and not the
  // commands themselves.
  return *children_.back();
}

Command& Command::root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

// Looks at direct children only; null when none has the name.
Command* Command::find(const std::string& childName) const {
  for (const auto& c : children_)
    if (c->name() == childName) return c.get();
  return nullptr;
}

// The form CLI11 parses: 'r' and "recursive" give "-r,--recursive", a shorthand of 0 gives
// "--recursive" alone.
std::string Command::flagSpec(const std::string& flagName, char shorthand) const {
  std::string spec;
  if (shorthand) spec = std::string("-") + shorthand + ",";
  return spec + "--" + flagName;
}

// The returned reference holds only until the next flag is added, which may move the list.
FlagInfo& Command::addFlagInfo(const std::string& flagName, char shorthand, std::string type, std::string defaultText,
                               const std::string& help) {
  flags_.push_back(FlagInfo{flagName, shorthand, std::move(type), std::move(defaultText), help, false, false});
  return flags_.back();
}

// When the flag is repeated the last value wins; CLI11 would otherwise reject the second use. An
// empty default is not shown in help.
void Command::stringFlag(std::string& target, const std::string& flagName, char shorthand, const std::string& help) {
  app_->add_option(flagSpec(flagName, shorthand), target)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  addFlagInfo(flagName, shorthand, "string", target.empty() ? "" : base::quote(target), help);
}

// A default of 0 is left out of help, while 4 shows as "(default 4)".
void Command::intFlag(int& target, const std::string& flagName, char shorthand, const std::string& help) {
  app_->add_option(flagSpec(flagName, shorthand), target)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  addFlagInfo(flagName, shorthand, "int", target == 0 ? "" : std::to_string(target), help);
}

void Command::int64Flag(std::int64_t& target, const std::string& flagName, char shorthand, const std::string& help) {
  app_->add_option(flagSpec(flagName, shorthand), target)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  addFlagInfo(flagName, shorthand, "int64", target == 0 ? "" : std::to_string(target), help);
}

void Command::boolFlag(bool& target, const std::string& flagName, char shorthand, const std::string& help) {
  app_->add_flag(flagSpec(flagName, shorthand), target);
  addFlagInfo(flagName, shorthand, "", target ? "true" : "", help);
}

void Command::stringArrayFlag(std::vector<std::string>& target, const std::string& flagName, char shorthand,
                              const std::string& help) {
  // One value per use: without this CLI11 would swallow the following positionals too.
  app_->add_option(flagSpec(flagName, shorthand), target)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->delimiter('\0');
  std::string shown;
  if (!target.empty()) shown = "[" + fmt::format("{}", fmt::join(target, ",")) + "]";
  addFlagInfo(flagName, shorthand, "stringArray", shown, help);
}

void Command::persistentStringFlag(std::string& target, const std::string& flagName, char shorthand,
                                   const std::string& help) {
  stringFlag(target, flagName, shorthand, help);
  flags_.back().persistent = true;
  // The binding takes a copy of the flag's record, so it is made after persistent is set.
  bindings_.push_back(std::make_unique<Binding>(Binding{flags_.back(), &target}));
}

// Persistent flags have a second record in bindings_, so both are marked. The flag must be defined
// before this call, or nothing is marked.
void Command::completeFilesFor(const std::string& flagName) {
  for (auto& f : flags_)
    if (f.name == flagName) f.completesFiles = true;
  for (auto& b : bindings_)
    if (b->info.name == flagName) b->info.completesFiles = true;
}

// A persistent flag is a separate option with its own count at each level: "netdrift --config x
// ls" counts on the root, "netdrift ls --config x" on ls. So the ancestors are asked too.
bool Command::changed(const std::string& flagName) const {
  for (const Command* c = this; c; c = c->parent_) {
    bool inheritable = c == this || std::any_of(c->flags_.begin(), c->flags_.end(),
                                                [&](const FlagInfo& f) { return f.name == flagName && f.persistent; });
    // An ancestor's flag of the same name that is not persistent is a different flag and says
    // nothing about this one.
    if (!inheritable) continue;
    if (const CLI::Option* opt = c->app_->get_option_no_throw("--" + flagName); opt && opt->count() > 0) return true;
  }
  return false;
}

// One name for each use, in command line order: "--exclude a --checksum --exclude b" gives
// exclude, checksum, exclude. Only flags defined on this command count; positionals and inherited
// flags are passed over.
std::vector<std::string> Command::flagUses() const {
  std::vector<std::string> uses;
  for (const CLI::Option* opt : app_->parse_order()) {
    for (const FlagInfo& f : flags_) {
      if (opt->check_lname(f.name)) uses.push_back(f.name);
    }
  }
  return uses;
}

std::vector<FlagInfo> Command::inheritedFlags() const {
  std::vector<FlagInfo> out;
  for (const Command* c = parent_; c; c = c->parent_)
    for (const auto& f : c->flags_)
      if (f.persistent) out.push_back(f);
  return out;
}

// Help and version are added to the parser directly and have no record in flags_, so they are
// appended here. The condition for version matches the one in prepare().
std::vector<FlagInfo> Command::ownFlagsWithBuiltins() const {
  std::vector<FlagInfo> out = flags_;
  out.push_back(FlagInfo{"help", 'h', "", "", "help for " + name(), false, false});
  if (!parent_ && !version.empty())
    out.push_back(FlagInfo{"version", 'v', "", "", "version for " + name(), false, false});
  return out;
}

std::vector<FlagInfo> Command::allFlags() const {
  auto out = ownFlagsWithBuiltins();
  auto inherited = inheritedFlags();
  out.insert(out.end(), inherited.begin(), inherited.end());
  std::sort(out.begin(), out.end(), [](const FlagInfo& a, const FlagInfo& b) { return a.name < b.name; });
  return out;
}

// Only the command that execute() ran on holds a context, normally the root. Before that, callers
// get a background context, static so that the reference stays valid.
const base::Context& Command::context() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  if (!c->ctx_) {
    static const base::Context kBackground = base::Context::background();
    return kBackground;
  }
  return *c->ctx_;
}

namespace {

// Flag lines in the usual two-column layout: "  -r, --recursive   help (default ...)".
std::string flagUsages(std::vector<FlagInfo> flags) {
  std::sort(flags.begin(), flags.end(), [](const FlagInfo& a, const FlagInfo& b) { return a.name < b.name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const auto& f : flags) {
    // Six spaces stand in for "  -r, ", so that long names line up with or without a shorthand.
    std::string left = f.shorthand ? fmt::format("  -{}, --{}", f.shorthand, f.name) : "      --" + f.name;
    if (f.takesValue()) left += " " + f.type;
    std::string right = f.help;
    if (!f.defaultText.empty()) right += " (default " + f.defaultText + ")";
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  // The widest left column gets three spaces after it. Beside "      --config string" (21
  // characters), "  -r, --recursive" (17) gets 21 - 17 + 3 = 7.
  for (const auto& [left, right] : lines) out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  return out;
}

}  // namespace

std::string Command::help() const {
  std::string out;
  if (!description.empty()) out += description + "\n\n";
  out += "Usage:";
  // A command without an action only groups others, so it gets no usage line of its own.
  if (run) {
    std::string line = parent_ ? parent_->commandPath() + " " + use : use;
    out += "\n  " + line + " [flags]";
  }
  std::vector<const Command*> visible;
  for (const auto& c : children_)
    if (!c->hidden) visible.push_back(c.get());
  if (!visible.empty()) {
    out += "\n  " + commandPath() + " [command]";
    std::sort(visible.begin(), visible.end(), [](const Command* a, const Command* b) { return a->name() < b->name(); });
    size_t pad = 11;
    for (const auto* c : visible) pad = std::max(pad, c->name().size());
    out += "\n\nAvailable Commands:";
    for (const auto* c : visible) out += fmt::format("\n  {:<{}} {}", c->name(), pad, c->description);
  }
  auto local = ownFlagsWithBuiltins();
  out += "\n\nFlags:\n" + flagUsages(local);
  // Drops the line feed that ends the last flag, so that the next section is set off by one blank
  // line. The text is never empty, as --help is in it.
  out.pop_back();
  auto inherited = inheritedFlags();
  if (!inherited.empty()) {
    out += "\n\nGlobal Flags:\n" + flagUsages(inherited);
    out.pop_back();
  }
  if (!visible.empty())
    out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.", commandPath());
  out += "\n";
  return out;
}

void Command::prepare() {
  // CLI11 throws when an option is added twice, so a second execute() must not repeat this.
  // Children and flags added after the first call are not wired up.
  if (prepared_) return;
  prepared_ = true;
  if (!parent_ && !children_.empty()) {
    // A help or completion command already in the tree takes precedence. Both are added before the
    // loop at the end, so they are prepared as well.
    if (!find("help")) addCommand(helpCommand());
    if (!find("completion")) addCommand(completionCommand());
  }
  if (!parent_ && !version.empty()) app_->add_flag("-v,--version", versionFlag_);
  // Without an action no positionals are declared, so a mistyped subcommand stays among the
  // leftovers and is reported as an unknown command.
  if (run) app_->add_option("args", positionals_);
  if (!children_.empty()) app_->require_subcommand(0, 1);

  // Persistent flags of the ancestors are options of this command too, bound to the same
  // storage, so they may stand before or after the subcommand's name.
  for (Command* a = parent_; a; a = a->parent_)
    for (const auto& b : a->bindings_)
      app_->add_option(flagSpec(b->info.name, b->info.shorthand), *b->target)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  for (auto& c : children_) c->prepare();
}

base::Status Command::checkLeftovers() const {
  // false leaves out the words left over in subcommands: execute() asks each command in turn, so
  // the error names the one that met the word. The first bad word ends the check.
  for (const std::string& word : app_->remaining(false)) {
    if (word == "--") continue;
    const std::string help = fmt::format("运行 {} --help 查看用法", commandPath());
    if (word.rfind("--", 0) == 0)
      return base::fail(fmt::format("未知选项 {}；{}", word.substr(0, word.find('=')), help));
    // "-xyz" is reported as 'x' in -xyz; a lone "-" is no option and falls through to the unknown
    // command message.
    if (word.size() > 1 && word[0] == '-')
      return base::fail(fmt::format("未知短选项 '{}'（在 {} 中）；{}", word[1], word, help));
    return base::fail(fmt::format("{} 没有命令 {}；{}", commandPath(), base::quote(word), help));
  }
  return {};
}

namespace {

std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// CLI11's texts are English and name its own terms: each is said in the program's words, from
// the parts of CLI11's text that name the user's flag and value.
std::string parseErrorText(const CLI::ParseError& e) {
  std::string text = oneLine(e.what());
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) && text.find(" required ") != std::string::npos &&
      text.find(" missing") != std::string::npos) {
    // "--transfers: 1 required INT missing" yields the flag's name, --transfers, from before the
    // colon.
    auto colon = text.find(": ");
    if (colon != std::string::npos) return fmt::format("选项 {} 需要一个值", text.substr(0, colon));
  }
  static const std::string kConvert = "Could not convert: ";
  if (dynamic_cast<const CLI::ConversionError*>(&e) && text.rfind(kConvert, 0) == 0) {
    // "Could not convert: --transfers = abc" is cut at the first " = " into --transfers and abc,
    // so a value that contains " = " itself stays whole.
    auto eq = text.find(" = ");
    if (eq != std::string::npos)
      return fmt::format("选项 {} 的值 {} 无效", text.substr(kConvert.size(), eq - kConvert.size()),
                         base::quote(text.substr(eq + 3)));
  }
  return "命令行有误；运行 netdrift --help 查看用法";
}

}  // namespace

base::Status Command::execute(const base::Context& ctx, const std::vector<std::string>& argv) {
  prepare();
  ctx_ = ctx;

  // CLI11 consumes the words from the back.
  std::vector<std::string> words(argv.rbegin(), argv.rend());
  try {
    app_->parse(words);
  } catch (const CLI::ParseError& e) {
    return base::fail(parseErrorText(e));
  } catch (const std::exception&) {
    return base::fail("命令行有误；运行 netdrift --help 查看用法");
  }

  // The path of commands named on the line, from this one down to the one to run. At most one
  // subcommand is accepted at each level, so there is a single path.
  std::vector<Command*> chain{this};
  for (;;) {
    Command* cur = chain.back();
    Command* next = nullptr;
    for (CLI::App* sub : cur->app_->get_subcommands())
      for (auto& c : cur->children_)
        if (c->app_.get() == sub) next = c.get();
    if (!next) break;
    chain.push_back(next);
  }
  // Done before help and version, so an unknown option is an error even beside --help.
  for (const Command* c : chain)
    if (auto st = c->checkLeftovers(); !st) return st;

  Command& cmd = *chain.back();
  // Help and version are the command's output: a write that fails fails the command.
  if (std::any_of(chain.begin(), chain.end(), [](const Command* c) { return c->helpFlag_; })) {
    // A -h anywhere on the path shows help for the deepest command, and comes before the argument
    // check so that it works without the required arguments.
    return writeStdout(cmd.help());
  }
  if (versionFlag_) {
    return writeStdout(fmt::format("{} version {}\n", name(), version));
  }
  if (!cmd.run) {
    return writeStdout(cmd.help());
  }
  if (auto st = cmd.args.check(cmd.positionals_); !st) return st;
  return cmd.run(cmd, cmd.positionals_);
}

}  // namespace netdrift::cli
