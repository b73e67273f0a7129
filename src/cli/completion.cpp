// `help [command]`, `completion` and the shell scripts it prints. The scripts are generated
// from the command tree, so a new command or flag completes without touching this file; they
// need nothing but the shell (no call back into the program while completing).
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "base/format.h"
#include "cli/app.h"
#include "cli/command.h"

namespace netdrift::cli {

namespace {

std::vector<const Command*> visibleChildren(const Command& c) {
  std::vector<const Command*> out;
  for (const auto& child : c.commands())
    if (!child->hidden) out.push_back(child.get());
  std::sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return out;
}

// Calls fn for every visible command with its path below the root ("" for the root itself,
// "completion bash" for a nested one).
void walk(const Command& c, const std::string& path,
          const std::function<void(const Command&, const std::string&)>& fn) {
  fn(c, path);
  for (const Command* child : visibleChildren(c))
    walk(*child, path.empty() ? child->name() : path + " " + child->name(), fn);
}

std::string childNames(const Command& c) {
  std::string out;
  for (const Command* child : visibleChildren(c)) out += (out.empty() ? "" : " ") + child->name();
  return out;
}

// Inside single quotes of a POSIX shell or zsh.
std::string shQuote(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'')
      out += "'\\''";
    else
      out += ch;
  }
  return out + "'";
}

// Inside single quotes of fish, where the backslash escapes too.
std::string fishQuote(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "'";
}

std::string flagWords(const Command& c, bool valueOnly) {
  std::string out;
  for (const FlagInfo& f : c.allFlags()) {
    if (valueOnly && !f.takesValue()) continue;
    out += (out.empty() ? "" : " ") + ("--" + f.name);
    if (f.shorthand) out += std::string(" -") + f.shorthand;
  }
  return out;
}

std::string bashCase(const Command& root, const std::function<std::string(const Command&)>& words) {
  std::string out;
  walk(root, "", [&](const Command& c, const std::string& path) {
    std::string w = words(c);
    if (!w.empty()) out += fmt::format("        {}) echo {} ;;\n", shQuote(path), shQuote(w));
  });
  return out;
}

// zsh _arguments: "[...]" explanations need their brackets and backslashes escaped.
std::string zshExplain(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '[' || ch == ']' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

std::string zshFunctionName(const std::string& rootName, const std::string& path) {
  std::string out = "_" + rootName;
  if (!path.empty()) out += "_" + path;
  std::replace_if(
      out.begin(), out.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
  return out;
}

std::string zshFlagSpecs(const Command& c) {
  std::string out;
  for (const FlagInfo& f : c.allFlags()) {
    bool ends = f.name == "help" || f.name == "version";
    std::string exclusion;
    if (ends)
      exclusion = "(- *)";
    else if (f.shorthand)
      exclusion = fmt::format("(-{} --{})", f.shorthand, f.name);
    std::string repeat = f.type == "stringArray" ? "*" : "";
    std::string names =
        f.shorthand ? fmt::format("{{{}-{},{}--{}}}", repeat, f.shorthand, repeat, f.name) : repeat + "--" + f.name;
    std::string spec = f.takesValue() ? "=[" + zshExplain(f.help) + "]" : "[" + zshExplain(f.help) + "]";
    if (f.takesValue()) spec += f.completesFiles ? ":file:_files" : ":value: ";
    // The brace expansion must stay outside the quotes.
    std::string prefix = exclusion.empty() ? "" : shQuote(exclusion);
    if (f.shorthand)
      out += fmt::format("    {}{}{} \\\n", prefix, names, shQuote(spec));
    else
      out += fmt::format("    {} \\\n", shQuote(exclusion + names + spec));
  }
  return out;
}

void zshFunction(const Command& root, const Command& c, const std::string& path, std::string& out) {
  std::string fn = zshFunctionName(root.name(), path);
  auto children = visibleChildren(c);
  out += fn + "() {\n";
  if (children.empty()) {
    std::string specs = zshFlagSpecs(c);
    std::string positional;
    switch (c.completes) {
      case Completes::LocalFiles:
        positional = "'*:file:_files'";
        break;
      case Completes::CommandNames:
        positional = "'*:command:(" + childNames(root) + ")'";
        break;
      case Completes::Nothing:
        if (!(c.args.kind == ArgRule::Kind::Exactly && c.args.n == 0)) positional = "'*:argument: '";
        break;
    }
    if (positional.empty())
      specs.erase(specs.size() - 3);  // the last line's " \\\n"
    else
      specs += "    " + positional;
    out += "  _arguments -s \\\n" + specs + "\n}\n\n";
    return;
  }
  out += "  local curcontext=\"$curcontext\" state state_descr line ret=1\n";
  out += "  typeset -A opt_args\n\n";
  out += "  _arguments -C -s \\\n" + zshFlagSpecs(c);
  out += "    '1: :->command' \\\n";
  out += "    '*:: :->argument' && ret=0\n\n";
  out += "  case $state in\n";
  out += "    (command)\n";
  out += "      local -a commands\n";
  out += "      commands=(\n";
  for (const Command* child : children) {
    std::string item = child->name() + ":" + child->description;
    out += "        " + shQuote(item) + "\n";
  }
  out += "      )\n";
  out += fmt::format("      _describe -t commands {} commands && ret=0\n", shQuote(c.commandPath() + " command"));
  out += "      ;;\n";
  out += "    (argument)\n";
  out += fmt::format("      curcontext=\"${{curcontext%:*:*}}:{}-$words[1]:\"\n", fn.substr(1));
  out += "      case $words[1] in\n";
  for (const Command* child : children) {
    std::string childPath = path.empty() ? child->name() : path + " " + child->name();
    out += fmt::format("        ({}) {} && ret=0 ;;\n", child->name(), zshFunctionName(root.name(), childPath));
  }
  out += "      esac\n";
  out += "      ;;\n";
  out += "  esac\n";
  out += "  return ret\n}\n\n";
  for (const Command* child : children)
    zshFunction(root, *child, path.empty() ? child->name() : path + " " + child->name(), out);
}

}  // namespace

std::string bashCompletion(const Command& root) {
  const std::string n = root.name();
  std::string out;
  out += fmt::format("# bash completion for {0}\n# Load it with: source <({0} completion bash)\n\n", n);

  out += fmt::format("__{}_subcommands()\n{{\n    case \"$1\" in\n", n);
  out += bashCase(root, [](const Command& c) { return childNames(c); });
  out += "    esac\n}\n\n";

  out += fmt::format("__{}_flags()\n{{\n    case \"$1\" in\n", n);
  out += bashCase(root, [](const Command& c) { return flagWords(c, false); });
  out += "    esac\n}\n\n";

  out += fmt::format("__{}_value_flags()\n{{\n    case \"$1\" in\n", n);
  out += bashCase(root, [](const Command& c) { return flagWords(c, true); });
  out += "    esac\n}\n\n";

  std::string fileFlags;
  walk(root, "", [&](const Command& c, const std::string&) {
    for (const FlagInfo& f : c.allFlags())
      if (f.completesFiles && fileFlags.find("--" + f.name + " ") == std::string::npos) {
        fileFlags += "--" + f.name + " ";
        if (f.shorthand) fileFlags += std::string("-") + f.shorthand + " ";
      }
  });

  out += fmt::format("__{}_arguments()\n{{\n    case \"$1\" in\n", n);
  walk(root, "", [&](const Command& c, const std::string& path) {
    if (c.completes == Completes::LocalFiles) out += fmt::format("        {}) echo files ;;\n", shQuote(path));
    if (c.completes == Completes::CommandNames) out += fmt::format("        {}) echo commands ;;\n", shQuote(path));
  });
  out += "    esac\n}\n\n";

  out += fmt::format(R"SH(__{0}_contains()
{{
    local word="$1" w
    shift
    for w in "$@"; do
        [ "$w" = "$word" ] && return 0
    done
    return 1
}}

__{0}_files()
{{
    local IFS=$'\n'
    compopt -o filenames 2>/dev/null
    COMPREPLY=( $(compgen -f -- "$1") )
}}

_{0}()
{{
    local cur prev path="" word subs i=1
    COMPREPLY=()
    cur="${{COMP_WORDS[COMP_CWORD]}}"
    prev=""
    [ "$COMP_CWORD" -gt 0 ] && prev="${{COMP_WORDS[COMP_CWORD-1]}}"
    # Bash splits "--flag=value" at the "=" into three words.
    if [ "$cur" = "=" ]; then
        cur=""
    elif [ "$prev" = "=" ] && [ "$COMP_CWORD" -gt 1 ]; then
        prev="${{COMP_WORDS[COMP_CWORD-2]}}"
    fi

    # Follow the subcommand names given so far, stepping over flags and their values.
    while [ "$i" -lt "$COMP_CWORD" ]; do
        word="${{COMP_WORDS[i]}}"
        case "$word" in
            =)
                i=$((i + 1))
                ;;
            -*)
                if [ "${{COMP_WORDS[i+1]}}" != "=" ] && __{0}_contains "$word" $(__{0}_value_flags "$path"); then
                    i=$((i + 1))
                fi
                ;;
            *)
                if __{0}_contains "$word" $(__{0}_subcommands "$path"); then
                    path="${{path:+$path }}$word"
                fi
                ;;
        esac
        i=$((i + 1))
    done

    if __{0}_contains "$prev" $(__{0}_value_flags "$path"); then
        if __{0}_contains "$prev" {1}; then
            __{0}_files "$cur"
        fi
        return 0
    fi

    case "$cur" in
        -*)
            COMPREPLY=( $(compgen -W "$(__{0}_flags "$path")" -- "$cur") )
            return 0
            ;;
    esac

    subs="$(__{0}_subcommands "$path")"
    if [ -n "$subs" ]; then
        COMPREPLY=( $(compgen -W "$subs" -- "$cur") )
        return 0
    fi

    case "$(__{0}_arguments "$path")" in
        files)
            __{0}_files "$cur"
            ;;
        commands)
            COMPREPLY=( $(compgen -W "$(__{0}_subcommands "")" -- "$cur") )
            ;;
    esac
    return 0
}}

complete -F _{0} {0}
)SH",
                     n, fileFlags.empty() ? std::string("''") : fileFlags.substr(0, fileFlags.size() - 1));
  return out;
}

std::string zshCompletion(const Command& root) {
  const std::string n = root.name();
  std::string out = fmt::format(
      "#compdef {0}\n"
      "# zsh completion for {0}\n"
      "# Load it with: source <({0} completion zsh)   (after compinit)\n"
      "# or save it as _{0} in a directory of $fpath.\n\n",
      n);
  zshFunction(root, root, "", out);
  out += fmt::format(
      "if [ \"$funcstack[1]\" = \"_{0}\" ]; then\n"
      "  _{0} \"$@\"\n"
      "else\n"
      "  compdef _{0} {0}\n"
      "fi\n",
      n);
  return out;
}

std::string fishCompletion(const Command& root) {
  const std::string n = root.name();
  std::string out = fmt::format("# fish completion for {0}\n# Load it with: {0} completion fish | source\n\n", n);

  out += fmt::format("function __{}_subcommands\n    switch \"$argv\"\n", n);
  walk(root, "", [&](const Command& c, const std::string& path) {
    std::string names = childNames(c);
    if (!names.empty()) out += fmt::format("        case {}\n            printf '%s\\n' {}\n", fishQuote(path), names);
  });
  out += "    end\nend\n\n";

  std::vector<std::string> valueFlags;
  walk(root, "", [&](const Command& c, const std::string&) {
    for (const FlagInfo& f : c.allFlags()) {
      if (!f.takesValue()) continue;
      valueFlags.push_back("--" + f.name);
      if (f.shorthand) valueFlags.push_back(std::string("-") + f.shorthand);
    }
  });
  std::sort(valueFlags.begin(), valueFlags.end());
  valueFlags.erase(std::unique(valueFlags.begin(), valueFlags.end()), valueFlags.end());

  out += fmt::format(R"FISH(# The subcommand path typed so far, such as "completion bash"; flags and their values are
# stepped over.
function __{0}_path
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l path
    set -l skip 0
    for t in $tokens
        if test $skip -eq 1
            set skip 0
            continue
        end
        switch $t
            case '-*=*'
            case {1}
                set skip 1
            case '-*'
            case '*'
                if contains -- $t (__{0}_subcommands $path)
                    set -a path $t
                else
                    break
                end
        end
    end
    echo "$path"
end

function __{0}_at
    set -l p (__{0}_path)
    test "$p" = "$argv"
end

complete -c {0} -f
)FISH",
                     n, fmt::format("{}", fmt::join(valueFlags, " ")));

  walk(root, "", [&](const Command& c, const std::string& path) {
    std::string cond = fishQuote("__" + n + "_at" + (path.empty() ? "" : " " + path));
    out += "\n";
    for (const Command* child : visibleChildren(c))
      out += fmt::format("complete -c {} -n {} -a {} -d {}\n", n, cond, fishQuote(child->name()),
                         fishQuote(child->description));
    for (const FlagInfo& f : c.allFlags()) {
      std::string line = fmt::format("complete -c {} -n {}", n, cond);
      if (f.shorthand) line += std::string(" -s ") + f.shorthand;
      line += " -l " + f.name;
      if (f.takesValue()) line += f.completesFiles ? " -r -F" : " -x";
      line += " -d " + fishQuote(f.help);
      out += line + "\n";
    }
    if (c.completes == Completes::LocalFiles) out += fmt::format("complete -c {} -n {} -F\n", n, cond);
    if (c.completes == Completes::CommandNames)
      out += fmt::format("complete -c {} -n {} -a {}\n", n, cond, fishQuote(childNames(root)));
  });
  return out;
}

std::unique_ptr<Command> helpCommand() {
  auto cmd = std::make_unique<Command>("help [command]", "Help about any command");
  cmd->completes = Completes::CommandNames;
  cmd->run = [](Command& self, const std::vector<std::string>& args) -> base::Status {
    Command* target = &self.root();
    for (const auto& word : args) {
      Command* next = target->find(word);
      if (!next)
        return base::fail(fmt::format("unknown help topic {}", base::quote(fmt::format("{}", fmt::join(args, " ")))));
      target = next;
    }
    return writeStdout(target->help());
  };
  return cmd;
}

std::unique_ptr<Command> completionCommand() {
  auto cmd = std::make_unique<Command>("completion", "Generate the autocompletion script for the specified shell");
  struct Shell {
    const char* name;
    std::string (*script)(const Command&);
  };
  for (const Shell& s : {Shell{"bash", bashCompletion}, Shell{"zsh", zshCompletion}, Shell{"fish", fishCompletion}}) {
    auto sub = std::make_unique<Command>(s.name, fmt::format("Generate the autocompletion script for {}", s.name),
                                         exactArgs(0));
    auto script = s.script;
    sub->run = [script](Command& self, const std::vector<std::string>&) -> base::Status {
      return writeStdout(script(self.root()));
    };
    cmd->addCommand(std::move(sub));
  }
  return cmd;
}

}  // namespace netdrift::cli
