#!/usr/bin/env python3
"""Checks the lock annotations of the Windows build with clang's thread-safety analysis.

The Windows build compiles with mingw-w64's GCC, which ignores the annotations of
internal/base/thread_annotations.h. This pass parses every C++ translation unit of that build
again with clang for the same target (-fsyntax-only: nothing is generated), with the mingw-w64
headers and libstdc++ of the posix compiler, the build's own definitions and include folders, and
the analysis's findings as errors. Other warnings are off: GCC's build judges those.

usage: windows-threads.py BUILD_DIR [--jobs N] [--clang clang++-14] [--only REGEX]
BUILD_DIR is a configured Windows build with compile_commands.json; --only keeps the units whose
path matches REGEX (a quick look at a few files). Exits 1 when a unit fails (its messages are
printed), 2 when the pass cannot run at all.
"""

import argparse
import concurrent.futures
import glob
import json
import os
import re
import shlex
import subprocess
import sys

TARGET = "x86_64-w64-mingw32"
MINGW_INCLUDE = "/usr/x86_64-w64-mingw32/include"
GCC_ROOT = "/usr/lib/gcc/x86_64-w64-mingw32"


def fail_setup(msg):
    print(f"windows-threads: {msg}", file=sys.stderr)
    sys.exit(2)


def gcc_cxx_dirs():
    # The posix variant's libstdc++: its c++config is built for winpthreads, as the product is.
    roots = sorted(glob.glob(os.path.join(GCC_ROOT, "*-posix")))
    if not roots:
        fail_setup(f"no posix mingw-w64 GCC under {GCC_ROOT} (scripts/setup installs it)")
    cxx = os.path.join(roots[-1], "include", "c++")
    return [cxx, os.path.join(cxx, TARGET), os.path.join(cxx, "backward")]


def clang_resource_include(clang):
    out = subprocess.run([clang, "-print-resource-dir"], capture_output=True, text=True)
    if out.returncode != 0:
        fail_setup(f"{clang} does not run: {out.stderr.strip()}")
    return os.path.join(out.stdout.strip(), "include")


def unit_args(entry):
    """The build's own arguments of one unit that matter to parsing: definitions, include
    folders, the language standard and language flags."""
    args = entry.get("arguments") or shlex.split(entry["command"])
    kept = []
    it = iter(args[1:])  # the compiler itself goes
    for a in it:
        if a in ("-o", "-MF", "-MT", "-MQ"):
            next(it, None)
        elif a in ("-c", entry["file"]) or a.startswith(("-O", "-g", "-W", "-M")):
            continue
        elif a in ("-I", "-isystem", "-D", "-U", "-include"):
            kept += [a, next(it, "")]
        elif a.startswith(("-I", "-D", "-U", "-std=", "-f")):
            kept.append(a)
    return kept


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("build_dir")
    p.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    p.add_argument("--clang", default="clang++-14")
    p.add_argument("--only", default="")
    opts = p.parse_args()

    db_path = os.path.join(opts.build_dir, "compile_commands.json")
    try:
        with open(db_path) as f:
            db = json.load(f)
    except (OSError, ValueError) as e:
        fail_setup(f"cannot read {db_path}: {e}")
    units = [e for e in db if e["file"].endswith((".cpp", ".cc")) and re.search(opts.only, e["file"])]
    if not units:
        fail_setup(f"{db_path} lists no C++ unit")

    system = ["-nostdinc"]
    for d in gcc_cxx_dirs() + [clang_resource_include(opts.clang), MINGW_INCLUDE]:
        system += ["-isystem", d]
    common = [opts.clang, f"--target={TARGET}", "-fsyntax-only", "-Wno-everything", "-Wthread-safety",
              "-Werror=thread-safety"] + system

    def check(entry):
        cmd = common + unit_args(entry) + [entry["file"]]
        r = subprocess.run(cmd, cwd=entry["directory"], capture_output=True, text=True)
        return entry["file"], r.returncode, r.stdout + r.stderr

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opts.jobs)) as pool:
        for name, rc, out in pool.map(check, units):
            if rc != 0:
                failed += 1
                print(f"--- {name}")
                print(out.rstrip())
    print(f"windows-threads: {len(units)} units, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
