#!/usr/bin/env python3
"""Helpers of bench/mount_everyday.sh: manifests of trees, and waiting until a service holds one.

    everyday.py manifest DIR OUT
        Writes "MD5 RELATIVE_PATH" lines for every regular file under DIR, sorted by path.
    everyday.py settle emulator BASE_URL REMOTE_DIR MANIFEST SECONDS
    everyday.py settle dir LOCAL_DIR MANIFEST SECONDS
        Polls the emulator's control interface (which its --latency does not delay), or a local
        directory that a WebDAV server writes into, until the files under the directory are
        exactly those of MANIFEST with the same MD5s: none missing, none different, none extra
        (an extra file is a temporary name or a duplicate that reached the service). Exits 0 once
        they are; after SECONDS, prints what still differs and exits 1.
    everyday.py counts BASE_URL
        The emulator's requests per endpoint since its log was cleared, control calls left out:
        "TOTAL (endpoint N, ...)".
"""
import hashlib
import json
import os
import sys
import time
import urllib.parse
import urllib.request


def md5_of(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def local_tree(root, known=None):
    """{relative path: md5} of the regular files under root; known caches md5s by (size, mtime)."""
    out = {}
    for top, dirs, files in os.walk(root):
        dirs.sort()
        for name in files:
            path = os.path.join(top, name)
            try:
                st = os.lstat(path)
                if not os.path.isfile(path) or os.path.islink(path):
                    continue
                key = (path, st.st_size, st.st_mtime_ns)
                if known is not None and key in known:
                    digest = known[key]
                else:
                    digest = md5_of(path)
                    if known is not None:
                        known[key] = digest
            except OSError:
                continue  # a file renamed or removed while we walk: the next poll sees it
            out[os.path.relpath(path, root)] = digest
    return out


def read_manifest(path):
    out = {}
    with open(path) as f:
        for line in f:
            digest, name = line.rstrip("\n").split(" ", 1)
            out[name] = digest
    return out


def emulator_tree(base, remote):
    out = {}
    pending = [remote.rstrip("/") or "/"]
    while pending:
        d = pending.pop()
        url = base + "/_emulator/list?path=" + urllib.parse.quote(d)
        try:
            with urllib.request.urlopen(url, timeout=30) as r:
                entries = json.load(r)
        except urllib.error.HTTPError:
            continue  # not there yet
        for e in entries:
            if e["isdir"]:
                pending.append(e["path"])
            else:
                out[os.path.relpath(e["path"], remote)] = e["md5"]
    return out


def differences(want, have):
    missing = [p for p in want if p not in have]
    wrong = [p for p in want if p in have and have[p] != want[p]]
    extra = [p for p in have if p not in want]
    return missing, wrong, extra


def settle(kind, where, manifest, seconds, base=None):
    want = read_manifest(manifest)
    deadline = time.monotonic() + seconds
    known = {}
    while True:
        have = emulator_tree(base, where) if kind == "emulator" else local_tree(where, known)
        missing, wrong, extra = differences(want, have)
        if not (missing or wrong or extra):
            return 0
        if time.monotonic() > deadline:
            def some(v):
                return ", ".join(sorted(v)[:3]) + (" ..." if len(v) > 3 else "")
            print(f"not settled after {seconds} s: {len(missing)} missing ({some(missing)}), "
                  f"{len(wrong)} different ({some(wrong)}), {len(extra)} extra ({some(extra)})",
                  file=sys.stderr)
            return 1
        time.sleep(0.1)


def main(argv):
    if argv[1] == "manifest":
        tree = local_tree(argv[2])
        with open(argv[3], "w") as f:
            for name in sorted(tree):
                f.write(f"{tree[name]} {name}\n")
        return 0
    if argv[1] == "settle" and argv[2] == "emulator":
        return settle("emulator", argv[4], argv[5], float(argv[6]), base=argv[3])
    if argv[1] == "settle" and argv[2] == "dir":
        return settle("dir", argv[3], argv[4], float(argv[5]))
    if argv[1] == "counts":
        with urllib.request.urlopen(argv[2] + "/_emulator/counts", timeout=30) as r:
            counts = {k: v for k, v in json.load(r).items() if k != "control" and v}
        parts = ", ".join(f"{k} {v}" for k, v in sorted(counts.items(), key=lambda kv: -kv[1]))
        print(f"{sum(counts.values())} ({parts})" if parts else "0")
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
