"""Timing, checking and reporting shared by the side-by-side benchmarks.

This module imports neither numpy nor tarvik, so a script can call
`blas_environment` before it imports numpy.

Every ratio is peer time / tarvik time: above 1 tarvik is faster.

Two ways of timing tarvik against its peer (the call a user would make instead):
  cold  tarvik and the peer alternate, one call each per round, so tarvik's
        OpenMP team has gone idle before each of its calls, as in real use
        (optionally after an explicit sleep as well);
  warm  tarvik's calls back to back, the team still spinning from the last one.
The peer's time in both columns is the median of its alternating calls.
"""
import argparse
import contextlib
import json
import os
import platform
import signal
import statistics
import subprocess
import sys
import time

# OpenBLAS reads these when it loads; set here they slow numpy down.
BLAS_OVERRIDES = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")


def blas_environment(env=None):
    """OpenBLAS's environment for a benchmark (default: this process, before numpy loads).

    Drops the overrides above, and runs OpenBLAS on one thread unless told
    otherwise: every peer computes on one thread, but some make a tiny OpenBLAS
    call on the way (savgol_filter's edge fits go through lstsq), after which
    OpenBLAS's idle workers busy-wait for a long while and take the cores from
    whatever runs next -- the tarvik call being timed.
    """
    env = os.environ if env is None else env
    for name in BLAS_OVERRIDES:
        env.pop(name, None)
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    return env


def cores():
    """Number of cores this process may run on."""
    return len(os.sched_getaffinity(0))


def machine():
    """One line on the machine a run measures: CPU, cores, kernel, date and the load average at start."""
    model = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    load = " ".join(f"{v:.1f}" for v in os.getloadavg())
    return (f"{model}, {os.cpu_count()} cores, {platform.system()} {platform.release()}, "
            f"{time.strftime('%Y-%m-%d')}, load average at start {load}")


# A busy-looping process that dies with the process that started it (PR_SET_PDEATHSIG,
# SIGKILL), so that not even a killed benchmark leaves one behind; it quits at once if
# that process has gone already, before the request took hold.
_SPINNER = """\
import ctypes, os, sys
ctypes.CDLL(None, use_errno=True).prctl(1, 9, 0, 0, 0)
if os.getppid() != int(sys.argv[1]):
    sys.exit(0)
while True:
    pass
"""


def _stop_on_sigterm(signum, frame):
    raise SystemExit(128 + signum)


@contextlib.contextmanager
def busy_processes(count):
    """Run `count` busy-looping processes on this process's cores while the block runs.

    Each is pinned to the cores this process may run on (a `taskset` given to
    the benchmark holds for them too), so that "busy" means busy where the
    benchmark runs.  They stay in this process's session: where the kernel
    groups the scheduling by session (autogroup), processes of other sessions
    would share the cores group against group, and the benchmark's threads
    would not meet them one against one as a pool's workers do.  They are
    ended on every way out of the block: an exception, Ctrl-C (they run in a
    process group of their own, so it reaches only the benchmark, which ends
    them), SIGTERM (turned into SystemExit while the block runs) and, for a
    benchmark killed outright, their own parent-death signal.
    """
    previous = signal.signal(signal.SIGTERM, _stop_on_sigterm)
    spinners = []
    try:
        where = os.sched_getaffinity(0)
        for _ in range(count):
            p = subprocess.Popen([sys.executable, "-I", "-S", "-c", _SPINNER, str(os.getpid())],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 preexec_fn=os.setpgrp)
            spinners.append(p)
            os.sched_setaffinity(p.pid, where)
        time.sleep(1.0)  # every one started and spinning before anything is timed
        yield len(spinners)
    finally:
        for p in spinners:
            p.kill()
        for p in spinners:
            p.wait()
        signal.signal(signal.SIGTERM, previous)


def pick_target(pair):
    """The (2 cores, all cores) target that applies to this process, or None."""
    if pair is None:
        return None
    two, everything = pair
    return two if cores() <= 2 else everything


def median_time(fn, repeat=5):
    """Median wall time of `repeat` calls of fn after one warm-up call."""
    fn()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def _timed(fn, number):
    t0 = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - t0) / number


def cold_and_warm(ours, peer, rounds, number=1, idle=0.0):
    """Median seconds per call: (tarvik cold, peer, tarvik warm).

    Cold: `rounds` rounds of one tarvik and one peer sample, alternating; with
    `idle` > 0 a sleep of that many seconds precedes every tarvik sample.
    Warm: then `rounds` tarvik samples back to back.  A sample is `number`
    calls.  The caller makes one untimed call of each first.
    """
    mine, theirs = [], []
    for _ in range(rounds):
        if idle:
            time.sleep(idle)
        mine.append(_timed(ours, number))
        theirs.append(_timed(peer, number))
    ours()
    warm = [_timed(ours, number) for _ in range(rounds)]
    return statistics.median(mine), statistics.median(theirs), statistics.median(warm)


def max_scaled_error(ours, theirs):
    """Largest |ours - theirs| over the largest |theirs|, across tuples of arrays."""
    import numpy as np

    if isinstance(theirs, tuple):
        assert isinstance(ours, tuple) and len(ours) == len(theirs), "results differ in structure"
        return max(max_scaled_error(a, b) for a, b in zip(ours, theirs))
    a = np.asarray(ours)
    b = np.asarray(theirs)
    assert a.shape == b.shape, f"shapes differ: {a.shape} vs {b.shape}"
    a = a.astype(np.complex128 if np.iscomplexobj(a) or np.iscomplexobj(b) else np.float64)
    scale = float(np.max(np.abs(b))) if b.size else 0.0
    err = float(np.max(np.abs(a - b))) if b.size else 0.0
    return err / scale if scale > 0 else err


def check_same(name, ours, theirs, tol):
    """Fail unless tarvik's result equals the peer's within tol (scaled to the peer's largest value)."""
    err = max_scaled_error(ours, theirs)
    if not err <= tol:
        raise AssertionError(f"{name}: tarvik and its peer compute different things "
                             f"(scaled error {err:.3g} > {tol:g})")


def row(op, shape, cold, peer, warm, target=None, floor=None, unit="ms", within=None, timed_out=()):
    """One result row; times in seconds (kept as ms), or with another unit (a name
    such as "X" for multiples of a size) plain values of it.  `within` (seconds)
    makes the target a time: tarvik's cold time at most that, whatever the peer's.
    `timed_out` names the sides ("tarvik", "peer") whose calls ran past a time
    limit: their time is then that limit, a lower bound."""
    scale = 1e3 if unit == "ms" else 1.0
    return {"op": op, "shape": shape, "unit": unit, "tarvik": cold * scale, "peer": peer * scale,
            "warm": None if warm is None else warm * scale, "target": target,
            "floor": None if floor is None else floor * scale, "within": None if within is None else within * 1e3,
            "timed_out": list(timed_out)}


def ratios(r):
    """(cold ratio, warm ratio) of a time row: peer / tarvik; (None, None) for rows in
    other units.  With the peer timed out the cold ratio is a lower bound."""
    if r["unit"] != "ms" or "tarvik" in r.get("timed_out", ()):
        return None, None
    cold = r["peer"] / r["tarvik"] if r["tarvik"] else float("inf")
    warm = r["peer"] / r["warm"] if r["warm"] else None
    return cold, warm


def met(r):
    """True, False, or None when the row has no target.

    Time rows need a cold ratio of at least the target; rows in other units (a
    peak memory as a multiple of a size) need a tarvik value of at most it.  A
    tarvik call that timed out misses; a peer's that did meets only if the
    ratio's lower bound does, and is undecided otherwise.
    """
    timed_out = r.get("timed_out", ())
    if "tarvik" in timed_out:
        return False if r["target"] is not None or r.get("within") is not None else None
    if "peer" in timed_out and r.get("within") is None and r["target"] is not None:
        return True if ratios(r)[0] >= r["target"] else None
    if r.get("within") is not None:
        return r["tarvik"] <= r["within"]
    if r["target"] is None:
        return None
    if r["unit"] != "ms":
        return r["tarvik"] <= r["target"]
    return ratios(r)[0] >= r["target"]


def _num(v, digits=2):
    return "-" if v is None else f"{v:.{digits}f}"


def _ms(v):
    if v is None:
        return "-"
    return f"{v:.3f}" if v < 1 else f"{v:.1f}" if v < 100 else f"{v:.0f}"


def _cells(r):
    """tarvik, peer, ratio, warm, warm ratio, target, met, x floor: the cells of a row."""
    mark = {None: "", True: "ok", False: "MISS"}[met(r)]
    if r["unit"] != "ms":
        target = "-" if r["target"] is None else f"<={r['target']:.3g}"
        unit = r["unit"]
        return [f"{r['tarvik']:.2f} x {unit}", f"{r['peer']:.2f} x {unit}", "-", "-", "-", target, mark, "-"]
    cold, warm = ratios(r)
    timed_out = r.get("timed_out", ())
    target = "-" if r["target"] is None else f">={r['target']:.3g}"
    if r.get("within") is not None:
        target = f"<={_ms(r['within'])} ms"
    floor = "-" if r["floor"] is None or "tarvik" in timed_out else f"{r['tarvik'] / r['floor']:.1f}"
    ours, peer = (f">{_ms(r[side])} (timed out)" if side in timed_out else _ms(r[side]) for side in ("tarvik", "peer"))
    ratio = f">{_num(cold)}" if "peer" in timed_out and cold is not None else _num(cold)
    return [ours, peer, ratio, _ms(r["warm"]), _num(warm), target, mark, floor]


TEXT_HEADER = ["op", "shape", "tarvik ms", "peer ms", "ratio", "warm ms", "warm ratio", "target", "met",
               "x floor"]


def format_table(title, rows):
    """A plain-text table of rows under a title."""
    body = [[r["op"], r["shape"], *_cells(r)] for r in rows]
    widths = [max(len(line[i]) for line in [TEXT_HEADER, *body]) for i in range(len(TEXT_HEADER))]
    lines = [title]
    for line in [TEXT_HEADER, *body]:
        cells = [c.ljust(w) if i < 2 else c.rjust(w) for i, (c, w) in enumerate(zip(line, widths))]
        lines.append("  ".join(cells).rstrip())
    return "\n".join(lines)


def markdown_table(settings):
    """One markdown table over several core settings: [(setting name, rows)].

    Per setting: tarvik's and the peer's cold ms, the ratio cold / warm and the
    target with met or missed.
    """
    head = ["op", "shape"]
    for name, _ in settings:
        head += [f"tarvik ms, {name}", f"peer ms, {name}", f"ratio cold / warm, {name}", f"target, {name}"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    tables = [{(r["op"], r["shape"]): r for r in rows} for _, rows in settings]
    order = list(dict.fromkeys(key for table in tables for key in table))
    for key in order:
        cells = [key[0], key[1].replace("x", " x ")]
        for table in tables:
            r = table.get(key)
            if r is None:
                cells += ["-"] * 4
                continue
            tarvik, peer, cold, _, warm, target, mark, _ = _cells(r)
            ratio = f"{cold} / {warm}" if r["unit"] == "ms" else "-"
            if r["target"] is not None or r.get("within") is not None:
                target = f"{target} {'met' if mark == 'ok' else 'missed'}"
            cells += [tarvik, peer, ratio, target]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def bench_args(doc, argv=None, json_flag=True, more=None):
    """The options every benchmark takes, parsed: --quick, --rounds, --only and,
    for a script that run_all.py runs, --json; `more(parser)` adds a script's
    own.  args.rounds is always set: 3 with --quick, else 7, unless given."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="3 rounds instead of 7")
    ap.add_argument("--rounds", type=int, help="alternating rounds per row")
    ap.add_argument("--only", default="", help="only the rows whose name contains this text")
    if json_flag:
        ap.add_argument("--json", action="store_true", help="print the rows as one JSON line")
    if more:
        more(ap)
    args = ap.parse_args(argv)
    args.rounds = args.rounds or (3 if args.quick else 7)
    return args


def run_json(cmd, env=None, timeout=None):
    """Run cmd and return the JSON value of the last line it prints (its errors
    go to this process's stderr).  With a timeout (seconds) a command that runs
    longer is killed and subprocess.TimeoutExpired raised."""
    out = subprocess.run(cmd, env=env, check=True, stdout=subprocess.PIPE, text=True, timeout=timeout).stdout
    return json.loads(out.strip().splitlines()[-1])


def measure(cases, rounds, only, targets, idle=0.0, floor=None):
    """Rows of (op, shape, tarvik call, peer call, tolerance, calls per sample)
    cases whose op contains `only`: each pair checked to compute the same, then
    timed cold and warm."""
    rows = []
    for op, shape, ours, peer, tol, number in cases:
        if only and only not in op:
            continue
        check_same(op, ours(), peer(), tol)
        cold, theirs, warm = cold_and_warm(ours, peer, rounds, number=number, idle=idle)
        rows.append(row(op, shape, cold, theirs, warm, pick_target(targets.get(op)), floor))
    return rows


def emit(rows, as_json, title):
    """Print rows as one JSON line (for the runner) or as a table."""
    if as_json:
        print(json.dumps(rows))
    else:
        print(format_table(title, rows))


def print_rows(header, rows, peer):
    """Print (operation, tarvik seconds, peer seconds) rows with their ratio peer / tarvik."""
    print(header)
    print(f"{'operation':<24}{'tarvik s':>12}{peer + ' s':>12}{'ratio':>8}")
    for name, a, b in rows:
        print(f"{name:<24}{a:>12.4f}{b:>12.4f}{b / a:>8.2f}")


def run_child(script, *args):
    """Run `script --child args` with this interpreter; the JSON of its last line."""
    return run_json([sys.executable, os.path.abspath(script), "--child", *args])


def _memory_status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"{key} not in /proc/self/status")


def start_peak():
    """Reset this process's peak resident memory (VmHWM) to what it holds now,
    where that is allowed, and return the resident bytes (VmRSS).  Where the
    reset is not allowed, the later peak may be an earlier one."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    return _memory_status("VmRSS")


def peak_since(base):
    """Peak resident bytes above base (from start_peak)."""
    return _memory_status("VmHWM") - base
