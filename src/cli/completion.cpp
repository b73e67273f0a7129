// `help [command]`, `completion` and the shell scripts it prints. The scripts are generated
// from the command tree, so a new command or flag completes without touching this file. They
// need nothing but the shell, except for remote paths: those the scripts ask of the program
// itself (the hidden command of cli/complete_remote.h), which answers within a short limit.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "base/format.h"
#include "cli/app.h"
#include "cli/command.h"
#include "cli/complete_remote.h"

namespace netdrift::cli {

namespace {

// Each generator reads the tree through this function, so a hidden command, and whatever hangs
// below it, appears in none of the scripts. The pointers are borrowed from the tree and hold only
// while it keeps its children.
std::vector<const Command*> visibleChildren(const Command& c) {
  std::vector<const Command*> out;
  for (const auto& child : c.commands())
    if (!child->hidden) out.push_back(child.get());
  // Sorting by name makes the scripts independent of the order in which commands were added.
  std::sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return out;
}

// Calls fn for every visible command with its path below the root ("" for the root itself,
// "completion bash" for a nested one).
void walk(const Command& c, const std::string& path,
          const std::function<void(const Command&, const std::string&)>& fn) {
  // The parent is visited before its children. The path passed along is also the key of the
  // generated tables: the bash and fish functions rebuild the same space-joined string from the
  // typed words, so the two spellings must agree.
  fn(c, path);
  for (const Command* child : visibleChildren(c))
    walk(*child, path.empty() ? child->name() : path + " " + child->name(), fn);
}

// The list is separated by single spaces and split again by the shells (`compgen -W` in bash, the
// parenthesised action in zsh, unquoted words in fish), so a command name must not contain
// whitespace.
std::string childNames(const Command& c) {
  std::string out;
  for (const Command* child : visibleChildren(c)) out += (out.empty() ? "" : " ") + child->name();
  return out;
}

// What each positional argument completes to, the last kind holding for those after it.
std::vector<Completes> argumentKinds(const Command& c) {
  // The list by position wins over `completes`. The result is never empty, which lets callers read
  // the first kind and treat index size - 1 as the one that repeats.
  if (!c.completesByPosition.empty()) return c.completesByPosition;
  return {c.completes};
}

// The word by which the bash script names a kind of argument ("" for none).
const char* bashKind(Completes kind) {
  // These words must match the final `case` of the bash template below. The empty one makes
  // bashCompletion write no line for a command with a single kind.
  switch (kind) {
    case Completes::LocalFiles:
      return "files";
    case Completes::CommandNames:
      return "commands";
    case Completes::RemotePaths:
      return "remote";
    case Completes::Nothing:
      break;
  }
  return "";
}

// Inside single quotes of a POSIX shell or zsh.
std::string shQuote(std::string_view s) {
  // A single quote cannot be escaped inside such a string, so the string is closed, an escaped
  // quote is added and the string is reopened: it's becomes 'it'\''s'.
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
  // Here the quote is escaped in place, without closing the string: it's becomes 'it\'s', and one
  // backslash becomes two.
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "'";
}

// The words for one command, inherited flags and --help included, as in "--config -c". With
// `valueOnly` only flags that take a value remain; the scripts need those to know which words to
// step over.
std::string flagWords(const Command& c, bool valueOnly) {
  std::string out;
  for (const FlagInfo& f : c.allFlags()) {
    if (valueOnly && !f.takesValue()) continue;
    // The parentheses matter: "--" has to join the std::string first, since the separator and "--"
    // are both plain character pointers and cannot be added.
    out += (out.empty() ? "" : " ") + ("--" + f.name);
    if (f.shorthand) out += std::string(" -") + f.shorthand;
  }
  return out;
}

// Writes one `case` branch per visible command, keyed by its quoted path. A command without words
// gets no branch, so the generated function prints nothing for it, which its callers read as an
// empty list.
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
  // The result still goes through shQuote, so the backslashes added here reach _arguments
  // unchanged.
  std::string out;
  for (char ch : s) {
    if (ch == '[' || ch == ']' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

// Maps a command path to the name of its zsh function: root "netdrift" with path "completion bash"
// gives _netdrift_completion_bash. Definitions and calls both go through here, so they match.
std::string zshFunctionName(const std::string& rootName, const std::string& path) {
  std::string out = "_" + rootName;
  if (!path.empty()) out += "_" + path;
  // The cast is needed because isalnum is undefined for negative values, which a plain char
  // holding a non-ASCII byte can have.
  std::replace_if(
      out.begin(), out.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
  return out;
}

// Builds the flag lines of an _arguments call, each ending in a space, a backslash and a newline.
// A file flag config with shorthand c and help "Config file" gives '(-c
// --config)'{-c,--config}'=[Config file]:file:_files', which the shell expands to one spec per
// spelling. Without the shorthand it is the single word '--config=[Config file]:file:_files'.
std::string zshFlagSpecs(const Command& c) {
  std::string out;
  for (const FlagInfo& f : c.allFlags()) {
    // These two end the run, so their exclusion "(- *)" stops zsh from offering further flags or
    // arguments after them. Another flag with a shorthand excludes only its own two spellings.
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
    // The lone space as action tells zsh that a value is expected but that there is nothing to
    // list, so the user sees just the message.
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

// The ":message:action" part of a positional argument's spec.
std::string zshAction(const Command& root, Completes kind) {
  // The text follows the position number or "*" that zshFunction puts before it. Command names are
  // written into the script as a fixed list, while remote paths name the function from
  // zshRemoteFunction, which runs at completion time.
  switch (kind) {
    case Completes::LocalFiles:
      return ":file:_files";
    case Completes::CommandNames:
      return ":command:(" + childNames(root) + ")";
    case Completes::RemotePaths:
      return ":remote path:__" + root.name() + "_remote";
    case Completes::Nothing:
      break;
  }
  return ":argument: ";
}

// Remote paths, as the program lists them (with the line's --config, from the words of the
// whole line that the root function keeps): it answers within a short limit, and with
// nothing when it cannot. Directories are completed further; a file ends the word.
std::string zshRemoteFunction(const std::string& n) {
  // Doubled braces come out of fmt as single ones; {0} is the program name and {1} the hidden
  // command. Words are kept as typed, so the script removes their quoting with (Q) and expands a
  // leading "~/" itself. An empty answer yields one empty candidate, which the unquoted expansions
  // into `directories` and `files` drop, so `ret` stays 1. Directories are added with an empty
  // suffix so that no space follows them.
  return fmt::format(R"ZSH(__{0}_remote() {{
  local -a candidates config directories files
  local i
  for (( i = 2; i <= $#__{0}_line; i++ )); do
    case $__{0}_line[i] in
      (--config) (( i < $#__{0}_line )) && config=(--config "${{(Q)__{0}_line[i+1]/#\~\//$HOME/}}") ;;
      (--config=*) config=(--config "${{(Q)${{__{0}_line[i]#--config=}}/#\~\//$HOME/}}") ;;
    esac
  done
  local program="${{(Q)__{0}_line[1]/#\~\//$HOME/}}"
  candidates=("${{(@f)$("$program" $config {1} -- "${{(Q)PREFIX}}" 2>/dev/null)}}")
  directories=(${{(M)candidates:#*/}})
  files=(${{candidates:#*/}})
  local ret=1
  (( $#directories )) && compadd -S '' -a directories && ret=0
  (( $#files )) && compadd -a files && ret=0
  return ret
}}

)ZSH",
                     n, kCompleteRemoteName);
}

// Appends the function for `c`, then those of its descendants. A command without visible children
// completes its flags and arguments directly; one with children completes the child's name first
// and then hands the remaining words to the child's function.
void zshFunction(const Command& root, const Command& c, const std::string& path, std::string& out) {
  std::string fn = zshFunctionName(root.name(), path);
  auto children = visibleChildren(c);
  out += fn + "() {\n";
  if (children.empty()) {
    std::string specs = zshFlagSpecs(c);
    std::string positional;
    auto kinds = argumentKinds(c);
    // With a rule of exactly zero arguments, as for `completion bash`, no positional spec is
    // written at all, so zsh offers flags only.
    const bool none = c.args.kind == ArgRule::Kind::Exactly && c.args.n == 0;
    for (size_t i = 0; i < kinds.size() && !none; ++i) {
      // The last kind holds for every argument after it, unless the rule stops there.
      bool last = i + 1 == kinds.size();
      // Kinds before the last get their own number. With two kinds and a limit of 2 the specs
      // start with "1" and "2"; with any number allowed they start with "1" and "*", so the second
      // kind repeats.
      bool counted = !last || (c.args.kind != ArgRule::Kind::Any && static_cast<size_t>(c.args.n) == kinds.size());
      std::string spec = (counted ? std::to_string(i + 1) : std::string("*")) + zshAction(root, kinds[i]);
      positional += (positional.empty() ? "" : " \\\n    ") + shQuote(spec);
    }
    // Reached with nothing only under the zero-argument rule, since argumentKinds gives at least
    // one kind. The call must then not end in a line continuation, or the closing brace would be
    // read as part of it. The three characters are there to erase because --help gives every
    // command at least one flag line.
    if (positional.empty())
      specs.erase(specs.size() - 3);  // the last line's " \\\n"
    else
      specs += "    " + positional;
    out += "  _arguments -s \\\n" + specs + "\n}\n\n";
    return;
  }
  // `ret` starts at 1 and drops to 0 when some step adds matches, so the function's status tells
  // zsh whether it completed anything. The other locals are the ones _arguments fills when it
  // reports a state.
  out += "  local curcontext=\"$curcontext\" state state_descr line ret=1\n";
  out += "  typeset -A opt_args\n";
  // The words below are cut to a subcommand's own; remote paths need the whole line's.
  if (path.empty()) out += fmt::format("  local -a __{0}_line\n  __{0}_line=(\"${{words[@]}}\")\n", root.name());
  out += "\n";
  // The two specs that follow set the state: `command` for the first word, `argument` for the
  // rest. The double colon in '*::' cuts `words` down to the remaining ones, so $words[1] is the
  // subcommand and its function can treat it as its own command name.
  out += "  _arguments -C -s \\\n" + zshFlagSpecs(c);
  out += "    '1: :->command' \\\n";
  out += "    '*:: :->argument' && ret=0\n\n";
  out += "  case $state in\n";
  out += "    (command)\n";
  out += "      local -a commands\n";
  out += "      commands=(\n";
  for (const Command* child : children) {
    // _describe splits each item at the first colon into the name and its explanation.
    std::string item = child->name() + ":" + child->description;
    out += "        " + shQuote(item) + "\n";
  }
  out += "      )\n";
  out += fmt::format("      _describe -t commands {} commands && ret=0\n", shQuote(c.commandPath() + " command"));
  out += "      ;;\n";
  out += "    (argument)\n";
  // fn.substr(1) drops the leading underscore, so the context reads like netdrift-ls and zsh
  // styles can address a single subcommand.
  out += fmt::format("      curcontext=\"${{curcontext%:*:*}}:{}-$words[1]:\"\n", fn.substr(1));
  out += "      case $words[1] in\n";
  for (const Command* child : children) {
    // Must be built just like the path in the recursion at the end, or this branch would call a
    // function that is never defined.
    std::string childPath = path.empty() ? child->name() : path + " " + child->name();
    out += fmt::format("        ({}) {} && ret=0 ;;\n", child->name(), zshFunctionName(root.name(), childPath));
  }
  out += "      esac\n";
  out += "      ;;\n";
  out += "  esac\n";
  out += "  return ret\n}\n\n";
  // The children's functions can follow their caller because zsh looks a function up when it is
  // called.
  for (const Command* child : children)
    zshFunction(root, *child, path.empty() ? child->name() : path + " " + child->name(), out);
}

}  // namespace

// The script has two parts: small lookup functions generated from the tree, which print words for
// a given path, and a fixed engine that walks the typed line and asks them. All of its functions
// carry the program's name, as they live in the user's own shell.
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

  // One list for the whole tree, since an inherited flag turns up under each descendant. The space
  // after each name also ends the search text, so "--config " is not found inside "--config-dir ".
  std::string fileFlags;
  walk(root, "", [&](const Command& c, const std::string&) {
    for (const FlagInfo& f : c.allFlags())
      if (f.completesFiles && fileFlags.find("--" + f.name + " ") == std::string::npos) {
        fileFlags += "--" + f.name + " ";
        if (f.shorthand) fileFlags += std::string("-") + f.shorthand + " ";
      }
  });

  // By the command's path and the argument's position (from 0).
  out += fmt::format("__{}_arguments()\n{{\n    case \"$1\" in\n", n);
  walk(root, "", [&](const Command& c, const std::string& path) {
    auto kinds = argumentKinds(c);
    // A single kind holds at every position, so the second parameter is not consulted; kinds
    // without a word get no branch.
    if (kinds.size() == 1) {
      if (*bashKind(kinds[0])) out += fmt::format("        {}) echo {} ;;\n", shQuote(path), bashKind(kinds[0]));
      return;
    }
    out += fmt::format("        {})\n            case \"$2\" in\n", shQuote(path));
    for (size_t i = 0; i < kinds.size(); ++i) {
      // For `download` this gives 0) echo 'remote' and *) echo 'files': the first argument is a
      // remote path, each later one a local path. The "*" branch comes last, as the shell takes
      // the first match.
      std::string position = i + 1 == kinds.size() ? "*" : std::to_string(i);
      out += fmt::format("                {}) echo {} ;;\n", position, shQuote(bashKind(kinds[i])));
    }
    out += "            esac\n            ;;\n";
  });
  out += "    esac\n}\n\n";

  // _{0} follows the words before the cursor to find the command path and the argument position.
  // In `netdrift --config a.conf download /x ` the flag's value is skipped when --config takes
  // one, `download` extends the path and /x raises the position to 1, so `download` is asked for
  // its second argument. A flag's value is completed first, then flags, subcommands and arguments.
  // COMP_WORDS holds words as typed, hence the dequoting before the program is called. {1} is the
  // file flag list without its trailing space, {2} the hidden command.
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

# A word as typed ("my\ file", 'my file', "my file") as the program gets it.
__{0}_dequote()
{{
    local word="$1" out="" c quote=""
    while [ -n "$word" ]; do
        c="${{word:0:1}}"
        word="${{word:1}}"
        if [ -n "$quote" ] && [ "$c" = "$quote" ]; then
            quote=""
        elif [ "$quote" != "'" ] && [ "$c" = "\\" ] && [ -n "$word" ]; then
            out+="${{word:0:1}}"
            word="${{word:1}}"
        elif [ -z "$quote" ] && {{ [ "$c" = "'" ] || [ "$c" = '"' ]; }}; then
            quote="$c"
        else
            out+="$c"
        fi
    done
    printf '%s' "$out"
}}

# The same for a local path, where a leading "~/" is the home directory.
__{0}_local_word()
{{
    local word
    word="$(__{0}_dequote "$1")"
    case "$word" in
        "~/"*) word="$HOME/${{word#"~/"}}" ;;
    esac
    printf '%s' "$word"
}}

# Remote paths, as the program lists them (with the line's --config): it answers within a
# short limit, and with nothing when it cannot.
__{0}_remote()
{{
    local program config=() i=1
    program="$(__{0}_local_word "${{COMP_WORDS[0]}}")"
    while [ "$i" -lt "$COMP_CWORD" ]; do
        case "${{COMP_WORDS[i]}}" in
            --config)
                [ "${{COMP_WORDS[i+1]}}" = "=" ] && i=$((i + 1))
                [ "$((i + 1))" -lt "$COMP_CWORD" ] && config=(--config "$(__{0}_local_word "${{COMP_WORDS[i+1]}}")")
                ;;
            --config=*)
                config=(--config "$(__{0}_local_word "${{COMP_WORDS[i]#--config=}}")")
                ;;
        esac
        i=$((i + 1))
    done
    compopt -o filenames 2>/dev/null
    # One candidate per line, taken as it is: no word splitting, no globbing.
    mapfile -t COMPREPLY < <("$program" "${{config[@]}}" {2} -- "$(__{0}_dequote "$1")" 2>/dev/null)
    # A directory is completed further; a file ends the word.
    if [ "${{#COMPREPLY[@]}}" -eq 1 ] && [ "${{COMPREPLY[0]%/}}" != "${{COMPREPLY[0]}}" ]; then
        compopt -o nospace 2>/dev/null
    fi
    return 0
}}

_{0}()
{{
    local cur prev path="" word subs i=1 position=0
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
                else
                    position=$((position + 1))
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

    case "$(__{0}_arguments "$path" "$position")" in
        files)
            __{0}_files "$cur"
            ;;
        remote)
            __{0}_remote "$cur"
            ;;
        commands)
            COMPREPLY=( $(compgen -W "$(__{0}_subcommands "")" -- "$cur") )
            ;;
    esac
    return 0
}}

complete -F _{0} {0}
)SH",
                     n, fileFlags.empty() ? std::string("''") : fileFlags.substr(0, fileFlags.size() - 1),
                     kCompleteRemoteName);
  return out;
}

std::string zshCompletion(const Command& root) {
  const std::string n = root.name();
  // The #compdef tag has to be the very first line, because compinit looks there when it scans
  // $fpath.
  std::string out = fmt::format(
      "#compdef {0}\n"
      "# zsh completion for {0}\n"
      "# Load it with: source <({0} completion zsh)   (after compinit)\n"
      "# or save it as _{0} in a directory of $fpath.\n\n",
      n);
  out += zshRemoteFunction(n);
  zshFunction(root, root, "", out);
  // The script can be loaded in two ways. Autoloaded from $fpath, its text runs as the body of
  // _{0}, so the function just defined must be called at once to answer the first completion.
  // Sourced, there is nothing to complete yet and the function is only registered.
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

  // The quoted "$argv" joins the arguments with spaces, so a path passed as the words `completion
  // bash` matches the key 'completion bash', and no arguments match the root's empty key.
  out += fmt::format("function __{}_subcommands\n    switch \"$argv\"\n", n);
  walk(root, "", [&](const Command& c, const std::string& path) {
    std::string names = childNames(c);
    // The names stay unquoted so that printf receives them one by one and prints each on its own
    // line; fish splits command output at newlines, which gives `contains` a proper list.
    if (!names.empty()) out += fmt::format("        case {}\n            printf '%s\\n' {}\n", fishQuote(path), names);
  });
  out += "    end\nend\n\n";

  // Unlike in the bash script, this list is not kept per command: the fish functions step over the
  // word after any of these flags, whatever the path.
  std::vector<std::string> valueFlags;
  walk(root, "", [&](const Command& c, const std::string&) {
    for (const FlagInfo& f : c.allFlags()) {
      if (!f.takesValue()) continue;
      valueFlags.push_back("--" + f.name);
      if (f.shorthand) valueFlags.push_back(std::string("-") + f.shorthand);
    }
  });
  // std::unique drops only neighbouring duplicates, so the sort has to come first. Duplicates are
  // normal here, as inherited flags are collected again for each descendant.
  std::sort(valueFlags.begin(), valueFlags.end());
  valueFlags.erase(std::unique(valueFlags.begin(), valueFlags.end()), valueFlags.end());

  // In each `switch` the order of cases counts, as fish runs the first match: --config=x must meet
  // '-*=*' before the value flags, or the next word would be skipped too. The position is the
  // number of plain words less the length of the path: for `netdrift download /x ` that is 2 - 1 =
  // 1. The final `complete -f` turns off file names for the program, so the lines below must ask
  // for them where wanted.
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

# The position (from 0) of the argument being completed among the subcommand's arguments.
function __{0}_position
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l words 0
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
                set words (math $words + 1)
        end
    end
    set -l path (string split -n ' ' -- (__{0}_path))
    math $words - (count $path)
end

# Remote paths, as the program lists them (with the line's --config): it answers within a
# short limit, and with nothing when it cannot.
function __{0}_remote
    set -l tokens (commandline -opc)
    set -l config
    for i in (seq 2 (count $tokens))
        switch $tokens[$i]
            case --config
                if test $i -lt (count $tokens)
                    set config --config $tokens[(math $i + 1)]
                end
            case '--config=*'
                set config --config (string replace -- --config= '' $tokens[$i])
        end
    end
    # Local paths, where a leading "~/" is the home directory.
    set config (string replace -r -- '^~/' "$HOME/" $config)
    set -l program (string replace -r -- '^~/' "$HOME/" $tokens[1])
    $program $config {2} -- (commandline -ct | string unescape) 2>/dev/null
end

complete -c {0} -f
)FISH",
                     n, fmt::format("{}", fmt::join(valueFlags, " ")), kCompleteRemoteName);

  walk(root, "", [&](const Command& c, const std::string& path) {
    // The condition ties a completion to one exact path, so a line for `completion` does not apply
    // once `bash` has been typed.
    std::string cond = fishQuote("__" + n + "_at" + (path.empty() ? "" : " " + path));
    out += "\n";
    for (const Command* child : visibleChildren(c))
      out += fmt::format("complete -c {} -n {} -a {} -d {}\n", n, cond, fishQuote(child->name()),
                         fishQuote(child->description));
    for (const FlagInfo& f : c.allFlags()) {
      std::string line = fmt::format("complete -c {} -n {}", n, cond);
      if (f.shorthand) line += std::string(" -s ") + f.shorthand;
      line += " -l " + f.name;
      // -r -F requires a value and brings file names back in spite of the general -f; -x requires
      // a value and offers no files.
      if (f.takesValue()) line += f.completesFiles ? " -r -F" : " -x";
      line += " -d " + fishQuote(f.help);
      out += line + "\n";
    }
    auto kinds = argumentKinds(c);
    for (size_t i = 0; i < kinds.size(); ++i) {
      // Built again without quotes, because the position test is appended inside the same
      // condition and the whole is quoted once afterwards. `download` gets "-eq 0" for its remote
      // path and "-ge 1" for the local ones.
      std::string at = "__" + n + "_at" + (path.empty() ? "" : " " + path);
      if (kinds.size() > 1)
        at += fmt::format("; and test (__{}_position) {} {}", n, i + 1 == kinds.size() ? "-ge" : "-eq", i);
      std::string line = fmt::format("complete -c {} -n {}", n, fishQuote(at));
      switch (kinds[i]) {
        case Completes::LocalFiles:
          out += line + " -F\n";
          break;
        case Completes::CommandNames:
          out += line + " -a " + fishQuote(childNames(root)) + "\n";
          break;
        case Completes::RemotePaths:
          // The parentheses are inside the quotes, so fish runs the function on each completion
          // and not once when the script is loaded.
          out += line + " -a " + fishQuote("(__" + n + "_remote)") + "\n";
          break;
        case Completes::Nothing:
          break;
      }
    }
  });
  return out;
}

std::unique_ptr<Command> helpCommand() {
  auto cmd = std::make_unique<Command>("help [command]", "Help about any command");
  cmd->completes = Completes::CommandNames;
  cmd->run = [](Command& self, const std::vector<std::string>& args) -> base::Status {
    // Starts at the root and goes one level down per word, so `help` alone prints the root's text
    // and `help completion bash` that of the nested command. A word that is not found fails with
    // the whole topic quoted, not just that word.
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
  // This command gets no run action of its own; the work is in its three subcommands.
  auto cmd = std::make_unique<Command>("completion", "Generate the autocompletion script for the specified shell");
  struct Shell {
    const char* name;
    std::string (*script)(const Command&);
  };
  for (const Shell& s : {Shell{"bash", bashCompletion}, Shell{"zsh", zshCompletion}, Shell{"fish", fishCompletion}}) {
    auto sub = std::make_unique<Command>(s.name, fmt::format("Generate the autocompletion script for {}", s.name),
                                         exactArgs(0));
    // Copied out of the loop because `s` refers to an element of a temporary list that is gone by
    // the time the action runs. The lambda then keeps the function pointer by value.
    auto script = s.script;
    // The script is generated when the command runs, from the root as it is then, so commands
    // added to the tree after this one are covered too.
    sub->run = [script](Command& self, const std::vector<std::string>&) -> base::Status {
      return writeStdout(script(self.root()));
    };
    cmd->addCommand(std::move(sub));
  }
  return cmd;
}

}  // namespace netdrift::cli
