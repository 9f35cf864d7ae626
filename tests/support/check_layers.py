#!/usr/bin/env python3
"""Checks that the project's static libraries keep to the layers of a layers file.

Usage: check_layers.py --layers FILE [--archives DIR ...] [--lib NAME=ARCHIVE ...]
                       [--src NAME=DIR ...] [--public DIR ...] [--sealed DIR ...]
                       [--root DIR ...]

The layers file has one layer a line, bottom first; names on one line are
siblings; '#' starts a comment. Every archive lib<name>.a found under an
--archives folder (or given with --lib) must be named in it.

Symbols (nm -g): a symbol a library needs (undefined or weak reference) that
another of the libraries defines (strong or weak) must be defined by the
library itself or by one in an earlier layer.

Includes: a file under a library's source folder (--src) includes with quotes
only files of its own library, of an earlier one, or of a --public folder.
Files under a --sealed folder are reached from outside it only through the
--public folders inside it, and a public header includes none of its other
files (the runtime reaches halden through halden/include alone).
Quoted names are looked up beside the including file, then under each --root.
"""
import argparse
import os
import re
import subprocess
import sys

NEEDS = {"U", "w", "v"}
SOURCE_EXTS = (".cpp", ".cc", ".c", ".h", ".hpp", ".inc", ".S")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def read_layers(path):
    layers = []
    for line in open(path, encoding="utf-8"):
        names = line.split("#", 1)[0].split()
        if names:
            layers.append(names)
    return layers


def symbols(path):
    out = subprocess.run(["nm", "-g", path], capture_output=True, text=True, check=True).stdout
    defined, needed = set(), set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] in NEEDS:
            needed.add(parts[1])
        elif len(parts) == 3 and parts[1] not in NEEDS:
            defined.add(parts[2])
    return defined, needed - defined


def demangle(names):
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True).stdout
    return dict(zip(names, out.splitlines()))


def find_archives(folders):
    found = {}
    for top in folders:
        for dirpath, _, files in os.walk(top):
            for f in files:
                if f.startswith("lib") and f.endswith(".a"):
                    found[f[3:-2]] = os.path.join(dirpath, f)
    return found


def owner_of(path, srcs, public):
    path = os.path.realpath(path)
    for p in public:
        if path.startswith(p + os.sep):
            return "<public>"
    best = None
    for name, d in srcs.items():
        if path.startswith(d + os.sep) and (best is None or len(d) > len(srcs[best])):
            best = name
    return best


def inside(path, folder):
    return path.startswith(folder + os.sep)


def sealed_from(path, target, sealed, public):
    """The sealed folder holding `target` when `path` may not include it: the
    target is not public, and `path` lies outside that folder or is public
    itself (a public header passes on what it includes)."""
    if any(inside(target, p) for p in public):
        return None
    from_public = any(inside(path, p) for p in public)
    for s in sealed:
        if inside(target, s) and (from_public or not inside(path, s)):
            return s
    return None


def quoted_includes(folder, roots):
    """(file relative to folder, its path, line number, quoted name, resolved path) of each quoted include."""
    for dirpath, _, files in os.walk(folder):
        for f in sorted(files):
            if not f.endswith(SOURCE_EXTS):
                continue
            path = os.path.join(dirpath, f)
            rel = os.path.relpath(path, folder)
            for lineno, line in enumerate(open(path, encoding="utf-8", errors="replace"), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(m.group(1), dirpath, roots)
                if target is not None:
                    yield rel, os.path.realpath(path), lineno, m.group(1), os.path.realpath(target)


def resolve(inc, here, roots):
    for base in [here] + roots:
        cand = os.path.join(base, inc)
        if os.path.isfile(cand):
            return cand
    return None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--layers", required=True)
    p.add_argument("--archives", action="append", default=[])
    p.add_argument("--lib", action="append", default=[])
    p.add_argument("--src", action="append", default=[])
    p.add_argument("--public", action="append", default=[])
    p.add_argument("--sealed", action="append", default=[])
    p.add_argument("--root", action="append", default=[])
    args = p.parse_args()

    layers = read_layers(args.layers)
    level = {}
    faults = {}
    for i, names in enumerate(layers):
        for n in names:
            if n in level:
                faults.setdefault(n, []).append("named twice in %s" % args.layers)
            level[n] = i
    archives = find_archives(args.archives)
    for item in args.lib:
        name, path = item.split("=", 1)
        archives[name] = path
    srcs = {}
    for item in args.src:
        name, d = item.split("=", 1)
        srcs[name] = os.path.realpath(d)
    public = [os.path.realpath(d) for d in args.public]
    sealed = [os.path.realpath(d) for d in args.sealed]
    roots = [os.path.realpath(d) for d in args.root]

    for name in sorted(set(archives) | set(srcs)):
        if name not in level:
            faults.setdefault(name, []).append("missing from %s" % args.layers)
    for name in level:
        if name not in archives:
            faults.setdefault(name, []).append("named in %s but not built" % args.layers)

    tables = {n: symbols(path) for n, path in archives.items()}
    definers = {}
    for n, (defined, _) in tables.items():
        for s in defined:
            definers.setdefault(s, set()).add(n)
    crossings = []
    for n, (_, needed) in tables.items():
        if n not in level:
            continue
        for s in needed:
            owners = definers.get(s, set()) - {n}
            if owners and not any(o in level and level[o] < level[n] for o in owners):
                crossings.append((n, s, owners))
    names = demangle(sorted({s for _, s, _ in crossings}))
    for n, s, owners in sorted(crossings):
        faults.setdefault(n, []).append("needs %s, defined only in %s" % (names.get(s, s), ", ".join(sorted(owners))))

    def not_public(n, rel, lineno, inc, s):
        faults.setdefault(n, []).append("%s:%d includes %s, inside %s and not public" % (rel, lineno, inc, os.path.basename(s)))

    for n, d in sorted(srcs.items()):
        if n not in level:
            continue
        for rel, path, lineno, inc, target in quoted_includes(d, roots):
            s = sealed_from(path, target, sealed, public)
            if s is not None:
                not_public(n, rel, lineno, inc, s)
                continue
            o = owner_of(target, srcs, public)
            if o is None or o == "<public>" or o == n:
                continue
            if o not in level or level[o] >= level[n]:
                faults.setdefault(n, []).append("%s:%d includes %s, of %s" % (rel, lineno, inc, o))
    for d in public:
        name = os.path.relpath(d, roots[0]) if roots else os.path.basename(d)
        for rel, path, lineno, inc, target in quoted_includes(d, roots):
            s = sealed_from(path, target, sealed, public)
            if s is not None:
                not_public(name, rel, lineno, inc, s)

    for names in layers:
        for n in names:
            if n in faults:
                continue
            print("%s: keeps to its layer" % n)
    for n in sorted(faults):
        for line in faults[n]:
            print("%s: %s" % (n, line))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
