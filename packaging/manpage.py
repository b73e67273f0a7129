#!/usr/bin/env python3
"""Writes a program's man page with help2man, from the help that the built program prints.

    manpage.py --name TEXT [--commands] [--include FILE]... [--version-string V] [--help2man PATH]
               PROGRAM OUTPUT

help2man turns `PROGRAM --help` into the page's description. With --commands, the program is a
command tree (netdrift's): every command's own `--help` becomes a section of the page, and their
usage lines the synopsis, so the page has all of the tree on one page and cannot fall behind it.
"""

import argparse
import os
import re
import subprocess
import tempfile


def help_env(program):
    env = dict(os.environ)
    # The help texts are UTF-8 (partly Chinese): help2man passes them through only in a UTF-8
    # locale of its own (--locale below) and of the program.
    env["LC_ALL"] = "C.UTF-8"
    # Defaults that name the builder's home (the configuration path) read as the reader's.
    env["HOME"] = "~"
    env.pop("XDG_CONFIG_HOME", None)
    env.pop("XDG_CACHE_HOME", None)
    # Run by its bare name, so that usage lines name the program as a user types it.
    env["PATH"] = os.path.dirname(os.path.abspath(program)) + os.pathsep + env.get("PATH", "")
    return env


def run_help(program, words, env):
    out = subprocess.run([os.path.basename(program), *words, "--help"], env=env, check=True,
                         stdout=subprocess.PIPE).stdout
    return out.decode("utf-8")


def parse_help(text):
    """The parts of one command's help (src/cli/command.cpp, Command::help)."""
    cmd = {"description": [], "usage": [], "commands": [], "flags": [], "global": []}
    part = "description"
    headings = {"Usage:": "usage", "Available Commands:": "commands", "Flags:": "flags",
                "Global Flags:": "global"}
    for line in text.splitlines():
        if line in headings:
            part = headings[line]
        elif not line.strip() or line.startswith("Use \""):
            continue
        elif part == "description":
            cmd["description"].append(line)
        elif part == "usage":
            cmd["usage"].append(line.strip())
        elif part == "commands":
            name, _, what = line.strip().partition(" ")
            cmd["commands"].append((name, what.strip()))
        else:
            # The flag's names and value type, then at least three spaces, then its help.
            left, _, right = line.strip().partition("   ")
            cmd[part].append((left, right.strip()))
    return cmd


def roff(text):
    text = text.replace("\\", "\\e")
    # A leading dot or quote would start a request.
    return "\\&" + text if text[:1] in (".", "'") else text


def roff_flag(left):
    """"-r, --recursive" or "--exclude stringArray": names bold, the value type in italics."""
    words = left.split(" ")
    out = []
    for w in words:
        name = w.rstrip(",")
        if name.startswith("-"):
            out.append("\\fB" + roff(name).replace("-", "\\-") + "\\fR" + ("," if w.endswith(",") else ""))
        else:
            out.append("\\fI" + roff(w) + "\\fR")
    return " ".join(out)


def roff_usage(line):
    """The command's words bold, its arguments as written."""
    words = line.split(" ")
    n = 0
    while n < len(words) and re.fullmatch(r"[a-z][a-z0-9-]*", words[n]):
        n += 1
    head = "\\fB" + " ".join(roff(w) for w in words[:n]).replace("-", "\\-") + "\\fR"
    rest = " ".join(roff(w) for w in words[n:])
    return head + (" " + rest if rest else "")


def walk(program, env):
    """Every visible command below the root, depth first, in the order help lists them."""
    found = []

    def visit(words):
        cmd = parse_help(run_help(program, words, env))
        cmd["words"] = words
        if words:
            found.append(cmd)
        for name, _ in cmd["commands"]:
            visit(words + [name])

    visit([])
    return found


def commands_include(program, env):
    name = os.path.basename(program)
    cmds = walk(program, env)
    lines = ["[SYNOPSIS]", ".nf"]
    lines += [roff_usage(u) for u in parse_help(run_help(program, [], env))["usage"]]
    for c in cmds:
        lines += [roff_usage(u) for u in c["usage"] if not u.endswith(" [command]")]
    lines += [".fi", "", "[COMMANDS]",
              f"Every command takes \\fB\\-h\\fR, \\fB\\-\\-help\\fR and the global flags of "
              f"\\fB{name}\\fR itself (see \\fBDESCRIPTION\\fR), before or after its name."]
    for c in cmds:
        lines.append(".SS \"" + " ".join([name] + c["words"]) + "\"")
        lines += [roff(d) for d in c["description"]]
        lines += [".PP", ".nf"] + [roff_usage(u) for u in c["usage"]] + [".fi"]
        if c["commands"]:
            lines += [".PP", "Commands:"]
            for sub, what in c["commands"]:
                lines += [".TP", "\\fB" + roff(sub) + "\\fR", roff(what)]
        flags = [(l, r) for l, r in c["flags"] if l != "-h, --help"]
        if flags:
            lines += [".PP", "Flags:"]
            for left, right in flags:
                lines += [".TP", roff_flag(left), roff(right)]
    return "\n".join(lines) + "\n"


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--name", required=True, help="the NAME line's description")
    p.add_argument("--commands", action="store_true", help="a section per command of the tree")
    p.add_argument("--include", action="append", default=[], help="a help2man include file")
    p.add_argument("--version-string", help="for a program without --version")
    p.add_argument("--help2man", default="help2man")
    p.add_argument("program")
    p.add_argument("output")
    args = p.parse_args()

    env = help_env(args.program)
    with tempfile.TemporaryDirectory() as tmp:
        includes = list(args.include)
        if args.commands:
            generated = os.path.join(tmp, "commands.h2m")
            with open(generated, "w", encoding="utf-8") as f:
                f.write(commands_include(args.program, env))
            includes.insert(0, generated)
        cmd = [args.help2man, "--no-info", "--locale=C.UTF-8", "--name", args.name, "--output", args.output]
        if args.version_string:
            cmd += ["--version-string", args.version_string]
        for inc in includes:
            cmd += ["--include", inc]
        cmd.append(os.path.basename(args.program))
        subprocess.run(cmd, env=env, check=True)


if __name__ == "__main__":
    main()
