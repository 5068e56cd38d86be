#!/usr/bin/env python3
"""Which OpenMP parallel regions of a binary a command runs, and with what team.

    scripts/parallel_regions.py [--min-team N] OBJECT -- COMMAND...

Lists every parallel region compiled into OBJECT (the test executable or the
extension module: GCC outlines each region into a function named ...._omp_fn.N),
runs COMMAND with scripts/omp_regions.c preloaded, which records the outlined
function of every region started and the largest team it got, and prints per
region how often it ran and its largest team. Exits 1 when a region of OBJECT
never ran with a team of at least N threads (default 4), so that
    OMP_NUM_THREADS=4 scripts/parallel_regions.py build/dev/tarvik_tests -- build/dev/tarvik_tests
shows that the tests run every region with a real team.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def regions_of(obj):
    """{offset: demangled name} of the outlined region functions of obj."""
    out = subprocess.run(["nm", "--defined-only", obj], check=True, capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and re.search(r"\._omp_fn\.\d+$", parts[2]):
            found[int(parts[0], 16)] = parts[2]
    names = subprocess.run(["c++filt"], input="\n".join(found.values()), check=True, capture_output=True,
                           text=True).stdout.splitlines()
    return {offset: short_name(name) for offset, name in zip(found, names)}


def short_name(demangled):
    """The function whose loop body a region runs, and the numbers of its lambdas."""
    text = demangled.split(" [clone")[0]
    start = text.find("parallel_rows<")
    body = text[start + len("parallel_rows<"):] if start >= 0 else text
    body = body.replace("(anonymous namespace)::", "")
    # A function template is named without its arguments.
    match = re.search(r"([A-Za-z_]\w*(?:::[A-Za-z_]\w*)*)(?:<[^<>()]*>)?\(", body)
    if not match:
        return text
    name = match.group(1).removeprefix("tarvik::")
    # The body's type ends where the template arguments do.
    rest = body[match.end():body.find(">(", match.end())]
    lambdas = re.findall(r"#(\d+)\}", rest)
    return name + ("" if not lambdas else " lambda #" + "/#".join(lambdas))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--min-team", type=int, default=4)
    parser.add_argument("object")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command to run")

    regions = regions_of(args.object)
    with tempfile.TemporaryDirectory() as tmp:
        shim = os.path.join(tmp, "libompregions.so")
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim, os.path.join(HERE, "omp_regions.c"), "-ldl",
                        "-fopenmp"], check=True)
        log = os.path.join(tmp, "regions.log")
        env = dict(os.environ, OMP_REGIONS_LOG=log)
        env["LD_PRELOAD"] = " ".join(p for p in (shim, os.environ.get("LD_PRELOAD", "")) if p)
        rc = subprocess.run(command, env=env).returncode
        lines = open(log).read().splitlines() if os.path.exists(log) else []

    target = os.path.realpath(args.object)
    runs, teams = {}, {}
    for line in lines:
        path, offset, count, team = line.rsplit(" ", 3)
        if os.path.realpath(path) != target:
            continue
        offset = int(offset, 16)
        runs[offset] = runs.get(offset, 0) + int(count)
        teams[offset] = max(teams.get(offset, 0), int(team))

    # A stripped object names no region: those that ran are shown by offset.
    for offset in runs:
        regions.setdefault(offset, f"(no symbol) at offset {offset:#x}")
    print(f"{'runs':>8} {'team':>4}  region of {args.object}")
    short = 0
    for offset, name in sorted(regions.items(), key=lambda item: item[1]):
        team = teams.get(offset, 0)
        short += team < args.min_team
        mark = "" if team >= args.min_team else "   <- no team of " + str(args.min_team)
        print(f"{runs.get(offset, 0):>8} {team:>4}  {name}{mark}")
    print(f"{len(regions)} regions, {sum(1 for o in regions if o in runs)} ran, "
          f"{len(regions) - short} with a team of {args.min_team} or more (command exit status {rc})")
    return 1 if rc != 0 or short else 0


if __name__ == "__main__":
    sys.exit(main())
