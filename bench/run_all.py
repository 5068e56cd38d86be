"""Every side-by-side benchmark, on all cores and on 2 cores, in one run.

Runs bench_preprocessing.py, bench_features.py, bench_dataset.py, bench_h5zeb.py
and bench_team.py in subprocesses, once with all cores (OMP_NUM_THREADS unset) and once under
`taskset -c 0,1` with OMP_NUM_THREADS=2 (the OpenMP runtime reads the thread
count when the module loads, hence a process per setting).  The children get
an environment without OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE, which OpenBLAS
reads when numpy loads and which slow numpy down here.

Then, in both settings, the C++ program tarvik_simd_forms (bench/simd_forms.cpp,
built with the C++ tests: scripts/test.sh builds it into build/wheel) times
each SIMD form of every kernel that has several, forced through the tests'
cap, at 1 thread and at the setting's thread count: its "form ..." rows give
the form's time in the tarvik column, the time of the form below it in the
peer column, and their ratio (above 1: the form is faster than the one below;
the target 1 says no form may be slower).  --forms names another build of it;
without one the rows are left out, with a note.

After each setting's table, bench_team.py runs again with --busy (twice as
many busy-looping processes as the setting's cores beside it, on those cores)
and its rows make a table, and a column of the markdown, of their own.

Prints one table per core setting: op, shape, tarvik ms and peer ms (cold
medians), the ratio peer / tarvik (above 1: tarvik faster), tarvik's warm
median and warm ratio, the target for that setting and whether the cold ratio
meets it, and for the (4096, 2048) preprocessing rows tarvik's time as a
multiple of the parallel-copy floor.  See timing.py for cold and warm, and each
script's docstring for its peers.

Run from the repository root after scripts/setup.sh:
    .venv/bin/python bench/run_all.py [--quick] [--rounds N] [--only TEXT] [--markdown] [--forms PATH]
--markdown also prints one markdown table over both settings (for README.md).
"""
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import bench_args, blas_environment, cores, format_table, machine, markdown_table, run_json  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = ["bench_preprocessing.py", "bench_features.py", "bench_dataset.py", "bench_h5zeb.py", "bench_team.py"]
BUSY = "bench_team.py"  # also run with --busy, as a table of its own
FORMS = os.path.join(os.path.dirname(HERE), "build", "wheel", "tarvik_simd_forms")


def settings():
    """(name, command prefix, environment) of each core setting."""
    base = blas_environment(dict(os.environ))
    everything = dict(base)
    everything.pop("OMP_NUM_THREADS", None)
    two = dict(base, OMP_NUM_THREADS="2")
    if shutil.which("taskset") is None:
        raise SystemExit("run_all: taskset (util-linux) is needed for the 2-core setting")
    return [(f"{cores()} cores", [], everything), ("2 cores", ["taskset", "-c", "0,1"], two)]


def run(script, prefix, env, extra):
    return run_json([*prefix, sys.executable, os.path.join(HERE, script), "--json", *extra], env)


def options(ap):
    ap.add_argument("--markdown", action="store_true", help="also print one markdown table")
    ap.add_argument("--forms", default=FORMS, help=f"the tarvik_simd_forms program (default {FORMS})")


def main(argv=None):
    args = bench_args(__doc__, argv, json_flag=False, more=options)
    extra = ["--rounds", str(args.rounds)] + (["--only", args.only] if args.only else [])

    start = time.perf_counter()
    info = machine()
    print(info, flush=True)
    if os.getloadavg()[0] > 1.0:
        print("note: other processes are busy (1-minute load above 1): trust the ratios more than the "
              "times, and rerun on an idle machine for figures to keep", flush=True)
    forms = os.access(args.forms, os.X_OK)
    if not forms:
        print(f"note: no {args.forms}, so no SIMD form rows: build the C++ tests (scripts/test.sh does) "
              "or pass --forms PATH", flush=True)
    results = []
    for name, prefix, env in settings():
        rows = []
        for script in SCRIPTS:
            rows += run(script, prefix, env, extra)
        if forms:
            rows += run_json([*prefix, args.forms, "--json", *extra], env)
        results.append((name, rows))
        print()
        print(format_table(name, rows), flush=True)
        busy = f"{name}, busy"
        results.append((busy, run(BUSY, prefix, env, ["--busy", *extra])))
        print()
        print(format_table(f"{busy} (twice as many busy-looping processes as cores beside {BUSY})", results[-1][1]),
              flush=True)
    if args.markdown:
        print()
        print(f"Machine: {info}.")
        print()
        print(markdown_table(results))
    print(f"\ntotal {time.perf_counter() - start:.0f} s")


if __name__ == "__main__":
    main()
