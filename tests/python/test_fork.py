"""Children of a parent that ran an OpenMP team: forked ones finish, with the parent's bits.

GNU libgomp keeps no handler for fork(): the threads of a team the parent ran
exist only in the parent, and a forked child that starts a team of its own waits
for them forever. Each case runs in a fresh interpreter (this file run as a
script) with a team of four, so that the parent surely runs one: it runs a
low-pass filter large enough to fork, checks that its team's threads appeared,
computes the case's result, and then has a child compute the same. A child that
has not finished after HANG_GUARD_S seconds is killed and reported as hung.

The runtime is shared: any library built with -fopenmp by the system compiler
uses the same libgomp, and its team leaves the same pool of threads behind. So
two more cases fork from a parent that runs no team of the module's: one after
a region of such a library (tests/native/omp_team.c), whose child must finish
too, and one with no other thread at all, whose child keeps its team.
"""
import ctypes
import json
import os
import pickle
import shutil
import subprocess
import sys
import time
import warnings

import numpy as np
import pytest

TEAM = 4
HANG_GUARD_S = 60.0

ROWS, COLS = 4096, 2048  # a low-pass filter of this size forks a team
SCAN_LINES, SCAN_COLS, SCAN_LEN = 40, 100, 2000  # 4,000 A-scans: a write and a read of it fork a team
FS, CUTOFF = 100e6, 10e6


# ---- the work, the same in the parent and in its children --------------------------------

def signals():
    return np.random.default_rng(7).standard_normal((ROWS, COLS), dtype=np.float32)


def low_pass():
    from _tarvik import preprocessing

    return preprocessing.lp(signals(), CUTOFF, FS)


def scan():
    from _tarvik import ZEBHeader, ZEBLabels, ZEBScan

    rng = np.random.default_rng(11)
    n = SCAN_LINES * SCAN_COLS
    # Small values compress, so that the writer deflates every chunk.
    data = rng.integers(-20, 20, (n, SCAN_LEN), dtype=np.int8)
    header = ZEBHeader(scanspline=SCAN_COLS, nlines=SCAN_LINES, scanlen=SCAN_LEN, samplerate=100.0, tzero=0,
                       resolution=1.0)
    labels = ZEBLabels(rng.integers(0, 2, n, dtype=np.int8), ["healthy", "crack"])
    return ZEBScan.from_data(data, header, starts=list(range(n)), zeblabels=labels)


def chunks(path, name):
    """Every stored chunk of a dataset, by h5py: its offset, filter mask and bytes."""
    import h5py

    with h5py.File(path, "r") as f:
        dsid = f[name].id
        out = []
        for i in range(dsid.get_num_chunks()):
            offset = dsid.get_chunk_info(i).chunk_offset
            mask, raw = dsid.read_direct_chunk(offset)
            out.append((offset, mask, raw))
        return out


def write_scan(path):
    scan().to_h5zeb(path)
    return chunks(path, "data")


def read_scan(path):
    from _tarvik import ZEBScan, io

    data, _, labels, starts = io.read_h5zeb(path)
    lazy = ZEBScan.from_file(path, mmap=True)
    return data, np.asarray(labels.labels), starts, ZEBScan.from_file(path).data, lazy.data.copy()


def write_and_read_scan(path):
    return write_scan(path), read_scan(path)


def dataset(path):
    from _tarvik import ZEBDataset

    built = ZEBDataset([scan()])
    built._preprocess("lp", cutoff=CUTOFF, fs=FS)
    built.save(path)
    return np.asarray(built.X).copy(), chunks(path, "X"), np.asarray(ZEBDataset.load(path).X).copy()


def same(a, b):
    """Whether two results hold the same bits (arrays compared as bytes, in their dtype)."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return (isinstance(a, np.ndarray) and isinstance(b, np.ndarray) and a.dtype == b.dtype
                and a.shape == b.shape and a.tobytes() == b.tobytes())
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


# ---- children --------------------------------------------------------------------------

def threads():
    return len(os.listdir("/proc/self/task"))


def in_forked_child(fn, out_path):
    """fn() computed in a child made by os.fork(): ("ok", result), ("error", text) or ("hang", None)."""
    pid = os.fork()
    if pid == 0:
        try:
            outcome = ("ok", fn())
        except BaseException as e:  # reported to the parent, which fails the case
            outcome = ("error", repr(e))
        with open(out_path, "wb") as f:
            pickle.dump(outcome, f)
        os._exit(0)
    deadline = time.monotonic() + HANG_GUARD_S
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            if os.waitstatus_to_exitcode(status) != 0:
                return ("error", f"exit status {os.waitstatus_to_exitcode(status)}")
            with open(out_path, "rb") as f:
                return pickle.load(f)
        time.sleep(0.05)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return ("hang", None)


def in_pool(method, fn, args):
    """fn(a) for every a of `args` in the workers of a multiprocessing pool of `method`, or "hang"."""
    import multiprocessing

    context = multiprocessing.get_context(method)
    if method == "forkserver":
        # The server itself loads the module, as a server that preloads the
        # user's main module does: its children are forked from a process that
        # has run no team.
        context.set_forkserver_preload(["_tarvik"])
    pool = context.Pool(len(args))
    try:
        return ("ok", pool.map_async(fn, args).get(timeout=HANG_GUARD_S))
    except multiprocessing.TimeoutError:
        return ("hang", None)
    except Exception as e:
        return ("error", repr(e))
    finally:
        pool.terminate()
        pool.join()


def team_threads_of(fn):
    """The result of fn() and how many threads the process gained while it ran."""
    before = threads()
    out = fn()
    return out, threads() - before


def low_pass_with_team(_):
    return team_threads_of(low_pass)


def other_librarys_team(library):
    """Whether one region of TEAM threads of `library` ran, and its threads stayed as its pool."""
    before = threads()
    ran = ctypes.CDLL(library).omp_team(TEAM)
    return ran == TEAM and threads() - before == TEAM - 1


# ---- the cases, run as a script in a fresh interpreter ------------------------------------

def run_teamless_parent_case(case, folder, library):
    """A parent that loads the module but runs none of its teams before it forks: after another
    library's team, or with no thread but its own. Its child filters, and tells how many threads
    its filter ran on; the parent filters after the child has ended."""
    from _tarvik import preprocessing  # noqa: F401  loaded before the fork, as by a user's program

    if case == "other library's team":
        facts = {"parent ran a team": other_librarys_team(library)}
    else:
        facts = {"parent single-threaded": threads() == 1}
    status, got = in_forked_child(lambda: team_threads_of(low_pass), os.path.join(folder, "child.pickle"))
    facts["child"] = status
    facts["same bits"] = status == "ok" and same(got[0], low_pass())
    facts["child's team"] = got[1] + 1 if status == "ok" else None
    return facts


def run_case(case, folder, library=None):
    warnings.filterwarnings("ignore", message=".*fork.*", category=DeprecationWarning)
    if case in ("other library's team", "single-threaded parent"):
        return run_teamless_parent_case(case, folder, library)
    parent_filtered, gained = team_threads_of(low_pass)
    facts = {"parent ran a team": gained == TEAM - 1}
    mine = os.path.join(folder, "parent")
    theirs = os.path.join(folder, "child")
    result = os.path.join(folder, "child.pickle")

    if case == "lp":
        want, (status, got) = parent_filtered, in_forked_child(low_pass, result)
    elif case == "write":
        want = write_scan(mine + ".h5zeb")
        status, got = in_forked_child(lambda: write_scan(theirs + ".h5zeb"), result)
    elif case == "read":
        write_scan(mine + ".h5zeb")
        want = read_scan(mine + ".h5zeb")
        status, got = in_forked_child(lambda: read_scan(mine + ".h5zeb"), result)
    elif case == "dataset":
        want = dataset(mine + ".h5zebd")
        status, got = in_forked_child(lambda: dataset(theirs + ".h5zebd"), result)
    elif case == "fork pool":
        want = [write_and_read_scan(f"{mine}{i}.h5zeb") for i in range(2)]
        status, got = in_pool("fork", write_and_read_scan, [f"{theirs}{i}.h5zeb" for i in range(2)])
        # Each worker read its own file, whose name differs from the parent's.
    elif case in ("spawn", "forkserver"):
        # One task for one worker, whose first filter starts the team.
        status, got = in_pool(case, low_pass_with_team, [0])
        want = [(parent_filtered, TEAM - 1)]
    else:
        raise ValueError(case)
    facts["child"] = status
    facts["same bits"] = status == "ok" and same(got, want)
    return facts


if __name__ == "__main__":
    print(json.dumps(run_case(*sys.argv[1:])))
    sys.stdout.flush()
    os._exit(0)  # no waiting here for a child that was killed or a pool's threads


# ---- the tests ------------------------------------------------------------------------------

def run_in_fresh_interpreter(case, folder, *more):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OMP_", "GOMP_"))}
    env["OMP_NUM_THREADS"] = str(TEAM)
    # numpy's OpenBLAS would start threads of its own at import (it reads
    # OMP_NUM_THREADS too): the parent's only other threads are OpenMP's.
    env["OPENBLAS_NUM_THREADS"] = "1"
    done = subprocess.run([sys.executable, os.path.abspath(__file__), case, str(folder), *more], env=env,
                          capture_output=True, text=True, timeout=4 * HANG_GUARD_S)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


ALL_FINE = {"parent ran a team": True, "child": "ok", "same bits": True}


@pytest.mark.parametrize("case", ["lp", "write", "read", "dataset", "fork pool"])
def test_forked_child_of_a_parent_that_ran_a_team(tmp_path, case):
    assert run_in_fresh_interpreter(case, tmp_path) == ALL_FINE


@pytest.mark.parametrize("method", ["spawn", "forkserver"])
def test_spawned_child_gets_a_full_team(tmp_path, method):
    # Each worker's filter gains the team's threads and gives the parent's bits.
    assert run_in_fresh_interpreter(method, tmp_path) == ALL_FINE


@pytest.fixture(scope="module")
def omp_team_library(tmp_path_factory):
    """tests/native/omp_team.c built as another extension's library would be: by the system
    compiler, on the OpenMP runtime the module uses."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the OpenMP library")
    lib = tmp_path_factory.mktemp("native") / "libomp_team.so"
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "native", "omp_team.c")
    subprocess.run([cc, "-fopenmp", "-shared", "-fPIC", "-O1", "-o", str(lib), source], check=True,
                   capture_output=True)
    return str(lib)


def test_forked_child_after_another_librarys_team_finishes(tmp_path, omp_team_library):
    # The pool of the other library's team has no threads in the child: its
    # filter runs on the calling thread, with the bits of the parent's team.
    assert run_in_fresh_interpreter("other library's team", tmp_path, omp_team_library) == {
        "parent ran a team": True, "child": "ok", "same bits": True, "child's team": 1}


def test_forked_child_of_a_single_threaded_parent_keeps_its_team(tmp_path):
    assert run_in_fresh_interpreter("single-threaded parent", tmp_path) == {
        "parent single-threaded": True, "child": "ok", "same bits": True, "child's team": TEAM}
