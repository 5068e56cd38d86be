"""Writers that replace a file, against what a machine throws at them.

Every writer (ZEBScan.to_h5zeb, io.write_h5zeb, ZEBDataset.save,
io.convert_h5zeb_to_h5zebd) writes a temporary beside its target and renames it
over the target. Here: disks that fill up at every stage of a write (a tmpfs, an
ext2 file system, which cannot hold blocks ahead, a btrfs, which copies on write,
and a file size limit), with headers of several MiB, tables of many cubes and
long label lists; other writers of the same target (in other PID namespaces,
forked, killed); links and special files at the target; signals of no samples.

A failed write raises the system's reason, leaves the target as it was and no
temporary behind, and the process exits cleanly afterwards (HDF5 crashes at
exit after a close of a file that failed): every write that may fail runs in a
child process. A write that succeeds writes what one without any limit writes.
"""

import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import textwrap
import time

import h5py
import numpy as np
import pytest

import factories
from _tarvik import ZEBDataset, ZEBScan, io
from test_file_codec import echo, scan

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE_DIR = os.path.dirname(os.path.abspath(sys.modules["_tarvik"].__file__))
ROOT = os.geteuid() == 0


def listing(directory):
    return sorted(os.listdir(directory))


# ---- writes that fail at every stage -----------------------------------------------------------

def random_text(n, seed):
    """n bytes of letters that do not compress away."""
    return np.random.default_rng(seed).integers(97, 123, n, dtype=np.uint8).tobytes().decode()


def tiny_scan(rows=1):
    return factories.make_scan(echo(rows, 8), factories.grid_fields(rows, 1), labels=[0] * rows, names=["healthy"])


# name: (operation, extension, what is written, what was at the target before).
# Each "what" is a function of the folder of the writer's inputs that returns
# the write, a function of the target path; the inputs are made first.
def _scan_write(make):
    def prepare(_):
        s = make()
        return lambda p: s.to_h5zeb(p)
    return prepare


def _io_write(_):
    s = scan(echo(300, 1000, 1))
    return lambda p: io.write_h5zeb(p, s.data, s.header, s.zeblabels, s.starts.tolist())


def _save(make):
    def prepare(_):
        ds = make()
        return lambda p: ds.save(p)
    return prepare


def _convert(_rows):
    def prepare(folder):
        inputs = []
        for k, rows in enumerate(_rows):
            inputs.append(os.path.join(folder, f"in{k}.h5zeb"))
            scan(echo(rows, 1000, k)).to_h5zeb(inputs[-1])
        return lambda p: io.convert_h5zeb_to_h5zebd(inputs, p, pad_value=-1.0)
    return prepare


def _large_header():
    h = dict(mode=random_text(3 << 20, 1), cellid="c" * 1000)
    s = factories.make_scan(echo(100, 500), factories.grid_fields(100, 1), labels=[0] * 100, names=["healthy"], **h)
    s.header.extra = {"document": random_text(2 << 20, 2), "n": 7, **{f"k{i}": random_text(100, i) for i in range(200)}}
    return s


def _long_names():
    names = ["healthy"] + [random_text(4096, k) for k in range(1, 128)]
    return factories.make_scan(echo(256, 400), factories.grid_fields(256, 1), labels=np.arange(256) % 128, names=names)


CASES = {
    "ZEBScan.to_h5zeb": ("write_h5zeb", ".h5zeb", _scan_write(lambda: scan(echo(300, 1000))), _scan_write(tiny_scan)),
    "small scan": ("write_h5zeb", ".h5zeb", _scan_write(lambda: scan(echo(10, 200))), _scan_write(tiny_scan)),
    "io.write_h5zeb": ("write_h5zeb", ".h5zeb", _io_write, _scan_write(tiny_scan)),
    "ZEBDataset.save": ("write_h5zebd", ".h5zebd", _save(lambda: ZEBDataset([scan(echo(300, 1000))])),
                        _save(lambda: ZEBDataset([tiny_scan()]))),
    "io.convert_h5zeb_to_h5zebd": ("convert_h5zeb_to_h5zebd", ".h5zebd", _convert([100, 250]),
                                   _save(lambda: ZEBDataset([tiny_scan()]))),
    "header strings of 3 and 2 MiB": ("write_h5zeb", ".h5zeb", _scan_write(_large_header), _scan_write(tiny_scan)),
    "128 label names of 4096 bytes": ("write_h5zeb", ".h5zeb", _scan_write(_long_names), _scan_write(tiny_scan)),
    "60,000 cubes": ("write_h5zebd", ".h5zebd", _save(lambda: ZEBDataset([tiny_scan()] * 60000)),
                     _save(lambda: ZEBDataset([tiny_scan()]))),
}

REASONS = {"tmpfs": "No space left on device", "ext2": "No space left on device", "btrfs": "No space left on device",
           "RLIMIT_FSIZE": "File too large"}
SPARE = 65536  # a write that fits with this much to spare succeeds


def levels(size):
    """Free space (or file size limits) that stop a write of a file of `size`
    bytes at every stage: its creation, its first chunks, its last ones, its
    close; and the one that leaves SPARE bytes to spare."""
    spread = [size * k // 10 for k in range(10)]
    near = [size - 32768, size - 8192, size, size + 4096, size + 16384]
    return sorted({max(0, v) for v in spread + near}) + [size + SPARE]


def free_bytes(folder):
    st = os.statvfs(folder)
    return st.f_bavail * st.f_frsize


ZEROS = bytes(1 << 20)


def grow(f, size):
    """Extends the file f to `size` bytes of zeros written, so that its blocks
    are allocated, or as far as the disk takes. Written, not fallocated: on a
    file system without fallocate (ext2), posix_fallocate writes a byte to
    every block, tens of thousands of writes per fill. A write the disk refuses
    is tried again in halves, down to a block: a large one can fail whole
    where part of it still fits."""
    fd = f.fileno()
    block = os.fstatvfs(fd).f_frsize
    at, step = os.fstat(fd).st_size, len(ZEROS)
    while at < size:
        try:
            at += os.pwrite(fd, memoryview(ZEROS)[:min(step, size - at)], at)
        except OSError:
            if step <= block:
                return  # full
            step //= 2


def settled_free_bytes(folder):
    """Free bytes once the file system has committed what it holds back:
    btrfs frees space (also a removed file's) only as it commits."""
    subprocess.run(["sync", "-f", str(folder)], check=True)
    return free_bytes(folder)


def set_free(folder, free, measure=free_bytes):
    """Fills the file system of folder until `free` bytes are left (or a little
    less), as `measure` counts them; returns what is left."""
    filler = os.path.join(folder, "filler")
    if os.path.exists(filler):
        os.unlink(filler)
    with open(filler, "wb") as f:
        size = max(0, measure(folder) - free)
        for _ in range(4):  # the filler's own indirect blocks take space too
            grow(f, size)
            os.fsync(f.fileno())
            short = free - measure(folder)
            if short <= 0:
                break
            size = max(0, os.fstat(f.fileno()).st_size - short)
            f.truncate(size)
    return measure(folder)


def content(path):
    """What h5py reads of a file: every object, its layout and values, and
    every attribute (bytes would differ: HDF5 leaves the unused space of its
    heaps of strings as it found it in memory)."""
    out = {}
    with h5py.File(path, "r") as f:
        def visit(name, obj):
            out[name] = {k: repr(obj.attrs[k]) for k in obj.attrs}
            if isinstance(obj, h5py.Dataset):
                out[name]["*"] = (obj.dtype.str, obj.shape, obj.chunks, obj.compression, obj[()].tobytes())
        f.visititems(visit)
    return out


def sweep(case, medium, folder, inputs):
    """Runs in the child: writes `case` onto an existing target in folder with
    free space (or a file size limit) at every level, and reports each outcome,
    what is left in folder and what the target holds then."""
    import resource

    _, ext, make, make_old = CASES[case]
    write = make(inputs)
    reference = os.path.join(inputs, "reference" + ext)
    write(reference)
    old_path = os.path.join(inputs, "old" + ext)
    make_old(inputs)(old_path)
    new, old = content(reference), open(old_path, "rb").read()
    target = os.path.join(folder, "target" + ext)
    records = []
    for level in levels(os.path.getsize(reference)):
        with open(target, "wb") as f:
            f.write(old)
        if medium == "RLIMIT_FSIZE":
            free = level
            resource.setrlimit(resource.RLIMIT_FSIZE, (level, resource.RLIM_INFINITY))
        else:
            free = set_free(folder, level, settled_free_bytes if medium == "btrfs" else free_bytes)
        try:
            write(target)
            outcome = None
        except Exception as e:
            outcome = [type(e).__name__, str(e)]
        finally:
            resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        held = open(target, "rb").read()
        left = [n for n in os.listdir(folder) if n not in ("filler", "lost+found", os.path.basename(target))]
        records.append(dict(level=level, free=free, outcome=outcome, left=left,
                            target="old" if held == old else "new" if content(target) == new else "other"))
    return dict(size=os.path.getsize(reference), target=target, records=records)


SWEEP = textwrap.dedent("""
    import json, sys
    sys.path[:0] = [sys.argv[1], sys.argv[2]]
    import test_file_replacement as t
    print(json.dumps(t.sweep(*sys.argv[3:])))
""")


def run_sweep(case, medium, folder, inputs):
    proc = subprocess.run([sys.executable, "-c", SWEEP, MODULE_DIR, HERE, case, medium, str(folder), str(inputs)],
                          capture_output=True, text=True, timeout=900)
    # A crash, also one at exit, is a failure of its own.
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-3000:])
    return json.loads(proc.stdout.splitlines()[-1])


def mounted(tmp_path, medium, size):
    """A fresh file system of `size` bytes (mounting needs root), or a skip."""
    if not ROOT or shutil.which("mount") is None:
        pytest.skip("mounting a file system needs root")
    mount = tmp_path / "disk"
    mount.mkdir()
    if medium == "tmpfs":
        cmd = ["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(mount)]
    else:
        image = tmp_path / "disk.img"
        with open(image, "wb") as f:
            f.truncate(size)
        mkfs = f"mkfs.{medium}"
        if shutil.which(mkfs) is None:
            pytest.skip(f"no {mkfs}")
        if medium == "btrfs":
            options = ["-q", "-f"]
        else:
            # ext4 in blocks of 4 KiB, as on a disk of any size (a small image gets 1 KiB).
            options = ["-q", "-F", "-m", "0", *(["-b", "4096"] if medium == "ext4" else [])]
        subprocess.run([mkfs, *options, str(image)], check=True, capture_output=True)
        cmd = ["mount", "-o", "loop", str(image), str(mount)]
    if subprocess.run(cmd, capture_output=True).returncode != 0:
        pytest.skip(f"no {medium} can be mounted here")
    return mount


@pytest.mark.parametrize("medium", list(REASONS))
@pytest.mark.parametrize("case", list(CASES))
def test_a_write_that_does_not_fit_changes_nothing_and_never_crashes(tmp_path, case, medium):
    inputs = tmp_path / "inputs"
    inputs.mkdir()
    if medium == "RLIMIT_FSIZE":
        folder = tmp_path / "out"
        folder.mkdir()
    else:
        folder = mounted(tmp_path, medium, (128 if medium == "btrfs" else 24) << 20)  # btrfs needs 109 MiB
    try:
        got = run_sweep(case, medium, folder, inputs)
    finally:
        if folder.name == "disk":
            subprocess.run(["umount", str(folder)], check=False)
    op, size, target = CASES[case][0], got["size"], got["target"]
    for r in got["records"]:
        where = (r["level"], r["free"], r["outcome"])
        assert r["left"] == [], where  # no temporary
        if r["outcome"] is None:
            assert r["target"] == "new", where  # what a write without limits writes
        else:
            exc, message = r["outcome"]
            assert exc == "RuntimeError", where
            assert message.startswith(f"{op}({target}): ") and message.endswith(REASONS[medium]), where
            assert "H5" not in message and "addr" not in message, where  # no HDF5 internals
            assert r["target"] == "old", where
        if r["free"] >= size + SPARE:
            assert r["outcome"] is None, where
        if r["free"] < size - 8192:
            assert r["outcome"] is not None, where
    assert [r["outcome"] is None for r in got["records"]].count(False) >= 9  # it did fail, at many stages


@pytest.mark.parametrize("spare", [k << 10 for k in (50, 100, 200, 400)])
def test_a_write_on_a_nearly_full_ext4_keeps_no_block_beyond_its_file(tmp_path, spare):
    # ext4 keeps what a claim of blocks ahead allocated before it ran out of
    # space; a write that then succeeds must give those back too.
    folder = mounted(tmp_path, "ext4", 16 << 20)
    try:
        s = factories.make_scan(echo(3000, 1000), factories.grid_fields(3000, 1), labels=[0] * 3000,
                                names=["healthy"], mode=random_text(1 << 20, 4))
        reference = tmp_path / "reference.h5zeb"
        s.to_h5zeb(str(reference))
        size = os.path.getsize(reference)
        assert 2_300_000 < size < 2_600_000
        target = folder / "scan.h5zeb"
        block = os.statvfs(folder).f_frsize
        free = set_free(folder, size + spare)
        assert abs(free - (size + spare)) <= block
        code = textwrap.dedent(f"""
            import sys
            sys.path[:0] = [{MODULE_DIR!r}, {HERE!r}]
            from _tarvik import ZEBScan
            ZEBScan({str(reference)!r}).to_h5zeb({str(target)!r})
        """)
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0, proc.stderr[-2000:]
        st = os.stat(target)
        assert st.st_size == size
        whole = -(-size // block) * block
        # The file's blocks, and at most one of its extent tree on a fragmented disk.
        assert whole <= st.st_blocks * 512 <= whole + block
        assert free - free_bytes(folder) <= whole + block
        assert listing(folder) == ["filler", "lost+found", "scan.h5zeb"]
    finally:
        subprocess.run(["umount", str(folder)], check=False)


# name: (extension, the input, a function of it and the target that writes it).
BTRFS_WRITES = {
    "dataset of 43 MB": (".h5zebd", lambda: ZEBDataset([scan(np.tile(echo(400, 2000, k), (25, 1))) for k in range(3)]),
                         lambda ds, p: ds.save(p)),
    "scan with a header of 1 MiB": (".h5zeb", lambda: factories.make_scan(
        echo(300, 1000), factories.grid_fields(300, 1), labels=[0] * 300, names=["healthy"],
        mode=random_text(1 << 20, 4)), lambda s, p: s.to_h5zeb(p)),
}


@pytest.mark.parametrize("case", list(BTRFS_WRITES))
def test_a_write_on_btrfs_takes_what_a_copy_takes(tmp_path, case):
    # btrfs keeps an extent whole while any block of it is in use: blocks
    # claimed ahead, and blocks written again once on the disk, would stay
    # held beyond the file, and a write with 64 KiB to spare would fail where
    # cp succeeds.
    ext, make, write = BTRFS_WRITES[case]
    folder = mounted(tmp_path, "btrfs", 512 << 20)
    try:
        reference = str(tmp_path / ("reference" + ext))
        made = make()
        write(made, reference)
        size = os.path.getsize(reference)
        before = settled_free_bytes(folder)
        shutil.copyfile(reference, folder / "copy")
        copy_takes = before - settled_free_bytes(folder)
        os.unlink(folder / "copy")
        target = str(folder / ("target" + ext))
        before = settled_free_bytes(folder)
        write(made, target)
        takes = before - settled_free_bytes(folder)
        assert content(target) == content(reference) and os.path.getsize(target) == size
        block = os.statvfs(folder).f_frsize
        assert os.stat(target).st_blocks * 512 <= -(-size // block) * block
        # A few blocks more at most, should the kernel write some out early.
        assert takes <= copy_takes + 4 * block, (takes, copy_takes)
        os.unlink(target)
        # With 64 KiB to spare, where cp succeeds.
        free = set_free(folder, size + SPARE, settled_free_bytes)
        assert abs(free - (size + SPARE)) <= block
        assert subprocess.run(["cp", reference, str(folder / "copy")], capture_output=True).returncode == 0
        os.unlink(folder / "copy")
        assert abs(settled_free_bytes(folder) - free) <= block
        code = textwrap.dedent(f"""
            import sys
            sys.path[:0] = [{MODULE_DIR!r}, {HERE!r}]
            from _tarvik import ZEBDataset, ZEBScan
            if {ext!r} == ".h5zebd":
                ZEBDataset.load({reference!r}).save({target!r})
            else:
                ZEBScan({reference!r}).to_h5zeb({target!r})
        """)
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
        assert proc.returncode == 0, proc.stderr[-2000:]
        assert content(target) == content(reference)
        assert listing(folder) == ["filler", os.path.basename(target)]
    finally:
        subprocess.run(["umount", str(folder)], check=False)


def test_the_small_scan_of_the_issue_fits_under_300_kb(tmp_path):
    # 16 kB of file once needed a megabyte more than it takes.
    code = textwrap.dedent(f"""
        import resource, sys
        sys.path[:0] = [{MODULE_DIR!r}, {HERE!r}]
        import test_file_replacement as t
        s = t.scan(t.echo(8, 150))
        resource.setrlimit(resource.RLIMIT_FSIZE, (300_000, resource.RLIM_INFINITY))
        s.to_h5zeb({str(tmp_path / 's.h5zeb')!r})
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert 10_000 < os.path.getsize(tmp_path / "s.h5zeb") < 20_000


# ---- other writers of the same target ----------------------------------------------------------

# Writes a scan of 40,000 x 2,000 samples to argv[1] over and over, saying
# "wrote" after each write.
BUSY_WRITER = textwrap.dedent(f"""
    import os, sys
    import numpy as np
    sys.path[:0] = [{MODULE_DIR!r}, {HERE!r}]
    import test_file_replacement as t
    s = t.scan(np.tile(t.echo(400, 2000), (100, 1)))
    if len(sys.argv) > 2:  # write once, fork, leave the writing to the child
        t.scan(t.echo(6, 40)).to_h5zeb(sys.argv[1] + ".first.h5zeb")
        if os.fork() != 0:
            os._exit(0)
    print("pid", os.getpid(), flush=True)
    while True:
        s.to_h5zeb(sys.argv[1])
        print("wrote", flush=True)
""")

UNSHARE = ["unshare", "--pid", "--fork", "--mount-proc"]


def in_namespace(cmd, namespace):
    if not namespace:
        return cmd
    if not ROOT or shutil.which("unshare") is None or subprocess.run(
            UNSHARE + ["true"], capture_output=True).returncode != 0:
        pytest.skip("no PID namespace can be made here")
    return UNSHARE + cmd


def temporaries(folder):
    return [n for n in os.listdir(folder) if n.endswith(".tmp")]


def writer_pid(writer, namespace=False):
    """The pid a busy writer runs under, as this process sees it: in a PID
    namespace of its own it is pid 1 there, unshare's child here."""
    pid = int(writer.stdout.readline().split()[1])
    if namespace:
        with open(f"/proc/{writer.pid}/task/{writer.pid}/children") as f:
            pid = int(f.read().split()[0])
    return pid


def caught_mid_write(folder, pid):
    """The temporary of a running writer once its writing is well under way
    (long after it took its lock), the writer stopped there."""
    deadline = time.monotonic() + 600  # a generous bound, for a loaded machine
    while time.monotonic() < deadline:
        for name in temporaries(folder):
            try:
                if os.stat(os.path.join(folder, name)).st_size > (4 << 20):
                    os.kill(pid, signal.SIGSTOP)
                    return name, os.stat(os.path.join(folder, name)).st_ino
            except FileNotFoundError:
                pass
        os.kill(pid, 0)  # still running
        time.sleep(0.002)
    raise AssertionError("the writer never got under way")


def write_small(target, namespace=False):
    code = textwrap.dedent(f"""
        import sys
        sys.path[:0] = [{MODULE_DIR!r}, {HERE!r}]
        import test_file_replacement as t
        t.scan(t.echo(6, 40)).to_h5zeb({str(target)!r})
    """)
    proc = subprocess.run(in_namespace([sys.executable, "-c", code], namespace), capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]


@pytest.mark.parametrize("first, second", [(False, False), (True, False), (False, True)],
                         ids=["one namespace", "first writer in a PID namespace", "second writer in a PID namespace"])
def test_a_live_writers_temporary_is_never_removed(tmp_path, first, second):
    target = tmp_path / "scan.h5zeb"
    cmd = in_namespace([sys.executable, "-c", BUSY_WRITER, str(target)], first)
    in_second = in_namespace([], second)  # skips before anything starts
    writer = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    try:
        pid = writer_pid(writer, first)
        name, inode = caught_mid_write(tmp_path, pid)
        write_small(target, bool(in_second))
        # The stopped writer's temporary is untouched; the second writer used another.
        assert os.stat(tmp_path / name).st_ino == inode
        np.testing.assert_array_equal(ZEBScan(str(target)).data, echo(6, 40))
        os.kill(pid, signal.SIGCONT)
        assert writer.stdout.readline().strip() == "wrote"  # and it completes its write
        assert ZEBScan(str(target), mmap=True).data.shape == (40000, 2000)
    finally:
        writer.kill()
        writer.wait()


def test_a_forked_writers_temporary_outlives_its_parent(tmp_path):
    target = tmp_path / "scan.h5zeb"
    # One thread: OpenMP's team does not survive a fork.
    parent = subprocess.Popen([sys.executable, "-c", BUSY_WRITER, str(target), "fork"], stdout=subprocess.PIPE,
                              text=True, env=dict(os.environ, OMP_NUM_THREADS="1"))
    pid = None
    try:
        pid = writer_pid(parent)
        name, inode = caught_mid_write(tmp_path, pid)
        assert parent.wait(timeout=60) == 0  # the parent, which wrote before it forked, is gone
        write_small(target)
        assert os.stat(tmp_path / name).st_ino == inode
        os.kill(pid, signal.SIGCONT)
        assert parent.stdout.readline().strip() == "wrote"
        assert ZEBScan(str(target), mmap=True).data.shape == (40000, 2000)
    finally:
        if pid is not None:
            os.kill(pid, signal.SIGKILL)
        parent.kill()
        parent.wait()


def test_a_later_write_removes_the_temporaries_of_killed_writers(tmp_path):
    target = tmp_path / "scan.h5zeb"
    writer = subprocess.Popen([sys.executable, "-c", BUSY_WRITER, str(target)], stdout=subprocess.PIPE, text=True)
    try:
        pid = writer_pid(writer)
        name, _ = caught_mid_write(tmp_path, pid)
        os.kill(pid, signal.SIGKILL)  # its temporary stays behind
        writer.wait()
    finally:
        writer.kill()
    assert temporaries(tmp_path) == [name] and len(name) < 30
    # A slot further on, left as killed writers leave theirs, goes too; a file
    # of another name stays.
    stem, slot, ext = name.rsplit(".", 2)
    (tmp_path / f"{stem}.{int(slot) + 5}.{ext}").write_bytes(b"left")
    (tmp_path / ".unrelated.tmp").write_bytes(b"keep")
    scan(echo(6, 40)).to_h5zeb(str(target))
    assert listing(tmp_path) == [".unrelated.tmp", "scan.h5zeb"]
    np.testing.assert_array_equal(ZEBScan(str(target)).data, echo(6, 40))


@pytest.mark.parametrize("length", [200, 237, 255])
def test_target_names_up_to_the_longest_valid_one(tmp_path, length):
    stem = "n" * (length - len(".h5zebd"))
    s = scan(echo(6, 40))
    s.to_h5zeb(str(tmp_path / (stem + "s.h5zeb")))
    ZEBDataset([s]).save(str(tmp_path / (stem + ".h5zebd")))
    io.convert_h5zeb_to_h5zebd([str(tmp_path / (stem + "s.h5zeb"))], str(tmp_path / (stem[:-1] + "c.h5zebd")))
    assert sorted(map(len, os.listdir(tmp_path))) == [length] * 3
    np.testing.assert_array_equal(ZEBDataset.load(str(tmp_path / (stem + ".h5zebd"))).X, echo(6, 40))


# ---- links and special files ---------------------------------------------------------------

needs_root = pytest.mark.skipif(not ROOT, reason="files of another user can only be made as root")
STRANGER = 12345  # a user id of nobody on this machine


def sticky_folder(tmp_path, owner=0):
    d = tmp_path / "shared"
    d.mkdir()
    os.chown(d, owner, owner)
    d.chmod(0o1777)
    return d


@needs_root
@pytest.mark.parametrize("link_owner, folder_owner, followed", [
    (STRANGER, 0, False),        # planted by another user: refused
    (0, 0, True),                # the writer's own
    (STRANGER, STRANGER, True),  # the folder owner's
], ids=["another user's", "own", "the folder owner's"])
def test_links_in_sticky_world_writable_folders(tmp_path, link_owner, folder_owner, followed):
    shared = sticky_folder(tmp_path, folder_owner)
    elsewhere = tmp_path / "private"
    elsewhere.mkdir()
    victim = elsewhere / "victim.h5zeb"
    victim.write_bytes(b"precious")
    link = shared / "scan.h5zeb"
    link.symlink_to(victim)
    os.lchown(link, link_owner, link_owner)
    # The link is the second one of a chain that begins with the writer's own.
    first = tmp_path / "mine.h5zeb"
    first.symlink_to(link)
    for path in (link, first):
        if followed:
            scan(echo(6, 40)).to_h5zeb(str(path))
            np.testing.assert_array_equal(ZEBScan(str(victim)).data, echo(6, 40))
            victim.write_bytes(b"precious")
            continue
        with pytest.raises(RuntimeError) as e:
            scan(echo(6, 40)).to_h5zeb(str(path))
        assert str(e.value) == (f"write_h5zeb({path}): the symbolic link {link} lies in a sticky world-writable "
                                "folder and belongs to another user: Permission denied")
        assert victim.read_bytes() == b"precious"
    assert listing(shared) == ["scan.h5zeb"] and listing(elsewhere) == ["victim.h5zeb"]


def make_special(path, kind):
    if kind == "FIFO":
        os.mkfifo(path)
    elif kind == "directory":
        path.mkdir()
    elif kind == "socket":
        s = socket.socket(socket.AF_UNIX)
        s.bind(str(path))
        s.close()
    else:  # the character device /dev/null is, made anew
        if not ROOT:
            pytest.skip("device nodes can only be made as root")
        os.mknod(path, 0o666 | stat.S_IFCHR, os.stat("/dev/null").st_rdev)


@pytest.mark.parametrize("kind", ["FIFO", "character device", "directory", "socket"])
@pytest.mark.parametrize("through_link", [False, True], ids=["named", "through a link"])
def test_targets_that_are_no_regular_files_are_refused(tmp_path, kind, through_link):
    special = tmp_path / "special.h5zeb"
    make_special(special, kind)
    before = os.lstat(special)
    path = special
    if through_link:
        path = tmp_path / "link.h5zebd"
        path.symlink_to(special)
    writes = [lambda: scan(echo(6, 40)).to_h5zeb(str(path))] if not through_link else [
        lambda: ZEBDataset([scan(echo(6, 40))]).save(str(path)),
        lambda: io.convert_h5zeb_to_h5zebd([str(tmp_path / "in.h5zeb")], str(path))]
    scan(echo(6, 40)).to_h5zeb(str(tmp_path / "in.h5zeb"))
    for write in writes:
        with pytest.raises(RuntimeError) as e:
            write()
        where = f"{special} is " if through_link else ""
        assert str(e.value).endswith(f"({path}): {where}not a regular file")
        after = os.lstat(special)
        assert (after.st_ino, after.st_mode, after.st_rdev) == (before.st_ino, before.st_mode, before.st_rdev)
    assert sorted(n for n in listing(tmp_path) if n.endswith(".tmp")) == []


def test_own_link_to_a_regular_file_is_written_through(tmp_path):
    real = tmp_path / "real.h5zebd"
    link = tmp_path / "link.h5zebd"
    link.symlink_to(real.name)  # relative, dangling until the write
    ZEBDataset([scan(echo(6, 40))]).save(str(link))
    assert link.is_symlink() and real.is_file()
    np.testing.assert_array_equal(ZEBDataset.load(str(real)).X, echo(6, 40))


# ---- signals of no samples -----------------------------------------------------------------

@pytest.mark.parametrize("rows", [5, 1])
def test_signals_of_no_samples_round_trip_on_every_road(tmp_path, rows):
    s = factories.make_scan(np.zeros((rows, 0), np.int8), factories.grid_fields(rows, 1), labels=[0] * rows,
                            names=["healthy"], starts=[-1] * rows)
    path = str(tmp_path / "s.h5zeb")
    s.to_h5zeb(path)
    io.write_h5zeb(str(tmp_path / "io.h5zeb"), s.data, s.header, s.zeblabels, s.starts.tolist())
    for p in (path, str(tmp_path / "io.h5zeb")):
        for opened in (ZEBScan(p), ZEBScan(p, mmap=True)):
            assert opened.data.shape == (rows, 0) and opened.header.scanlen == 0
            assert opened.starts.tolist() == [-1] * rows
        assert io.read_h5zeb(p)[0].shape == (rows, 0)
    ZEBDataset([s, s]).save(str(tmp_path / "d.h5zebd"))
    io.convert_h5zeb_to_h5zebd([path, path], str(tmp_path / "c.h5zebd"))
    for name in ("d.h5zebd", "c.h5zebd"):
        d = ZEBDataset.load(str(tmp_path / name))
        assert d.X.shape == (2 * rows, 0) and list(d.scanlens) == [0, 0]
    with h5py.File(path, "r") as f:  # stored contiguous: a chunk shape would have a zero extent
        assert f["data"].shape == (rows, 0) and f["data"].chunks is None and f["data"].compression is None
    with h5py.File(tmp_path / "c.h5zebd", "r") as f:
        assert f["X"].shape == (2 * rows, 0) and f["X"].chunks is None


# ---- header strings ---------------------------------------------------------------------

LIMIT = 16 << 20


@pytest.mark.parametrize("where", ["mode", "extra"])
def test_header_strings_of_at_most_16_mib(tmp_path, where):
    def with_string(text):
        s = scan(echo(6, 40))
        if where == "mode":
            s.header.mode = text
        else:
            s.header.extra = {"doc": text}
        return s

    path = tmp_path / "s.h5zeb"
    text = random_text(LIMIT, 3)
    with_string(text).to_h5zeb(str(path))
    got = ZEBScan(str(path)).header
    assert (got.mode if where == "mode" else got.extra["doc"]) == text
    before = path.read_bytes()
    with pytest.raises(ValueError) as e:
        with_string(text + "x").to_h5zeb(str(path))
    name = "mode" if where == "mode" else "doc"
    assert str(e.value) == f"Header attribute holds a string longer than 16777216 bytes: {name}"
    assert path.read_bytes() == before and listing(tmp_path) == ["s.h5zeb"]
    # Only the text up to a zero byte is stored, and counted.
    with_string(text + "\0" + "y" * 100).to_h5zeb(str(tmp_path / "z.h5zeb"))


# ---- what a write makes durable, and how it locks its temporary ---------------------------------

def slot_names(target):
    """The 16 names of the temporaries of target: FNV-1a of its file name."""
    h = 14695981039346656037
    for c in os.path.basename(target).encode():
        h = ((h ^ c) * 1099511628211) % (1 << 64)
    return [f".{h:016x}.{k}.tmp" for k in range(16)]


@pytest.fixture(scope="session")
def io_faults(tmp_path_factory):
    """A library that, preloaded, records fsync, rename and the locks taken on
    paths of one folder, and fails them on request (tests/preload/io_faults.c)."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the preloaded library")
    lib = tmp_path_factory.mktemp("preload") / "libio_faults.so"
    source = os.path.join(HERE, os.pardir, "preload", "io_faults.c")
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(lib), source, "-ldl"], check=True, capture_output=True)
    return str(lib)


FAULTED_WRITE = textwrap.dedent("""
    import json, sys
    sys.path[:0] = [sys.argv[1], sys.argv[2]]
    import test_file_replacement as t
    try:
        t.scan(t.echo(6, 40)).to_h5zeb(sys.argv[3])
        print(json.dumps(None))
    except Exception as e:
        print(json.dumps([type(e).__name__, str(e)]))
""")


def faulted_write(io_faults, folder, faults, mode=None):
    """Writes a small scan over an existing target in folder (of permission
    bits `mode`, if given), in a child with the library preloaded and `faults`
    in its environment. What the write raised (or None), the calls it made,
    and whether the target is the old file or the new one."""
    folder = os.path.realpath(folder)
    target = os.path.join(folder, "scan.h5zeb")
    scan(echo(3, 20)).to_h5zeb(target)  # the old file
    if mode is not None:
        os.chmod(target, mode)
    log = os.path.join(os.path.dirname(folder), "calls.log")
    if os.path.exists(log):
        os.unlink(log)
    env = dict(os.environ, IO_FAULTS_LOG=log, IO_FAULTS_UNDER=folder, **faults)
    env["LD_PRELOAD"] = (os.environ.get("LD_PRELOAD", "") + " " + io_faults).strip()
    proc = subprocess.run([sys.executable, "-c", FAULTED_WRITE, MODULE_DIR, HERE, target], capture_output=True,
                          text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    calls = open(log).read().splitlines() if os.path.exists(log) else []
    with h5py.File(target, "r") as f:
        held = "new" if f["data"].shape == (6, 40) else "old"
    return json.loads(proc.stdout.splitlines()[-1]), calls, held, target


def test_a_write_flushes_its_file_then_renames_it_then_flushes_the_folder(tmp_path, io_faults):
    folder = tmp_path / "out"
    folder.mkdir()
    error, calls, held, target = faulted_write(io_faults, folder, {})
    assert error is None and held == "new"
    tmp = os.path.join(os.path.dirname(target), slot_names(target)[0])
    assert [c for c in calls if c.startswith(("fsync", "rename", "syncfs"))] == [
        f"fsync file {tmp}", f"rename {tmp} {target}", f"fsync directory {os.path.dirname(target)}"]
    assert listing(folder) == ["scan.h5zeb"]


EPERM, ENOENT, EIO, EACCES, EINVAL, ENOSPC, EMFILE, ENOLCK, EOPNOTSUPP = 1, 2, 5, 13, 22, 28, 24, 37, 95
MAY_NOT_BE_DURABLE = "the file was replaced but may not be durable: "


@pytest.mark.parametrize("faults, message, held", [
    # The rename is done: the new file stays, and the caller learns that it may not survive a crash.
    ({"IO_FAULTS_FSYNC_DIR": str(EIO)},
     "the file was replaced but may not be durable: cannot flush its folder to disk: Input/output error", "new"),
    # A file system that cannot sync a folder.
    ({"IO_FAULTS_FSYNC_DIR": str(EINVAL)}, None, "new"),
    ({"IO_FAULTS_FSYNC_FILE": str(EIO)}, "cannot flush the file to disk: Input/output error", "old"),
    # No locks of open file descriptions here: flock instead.
    ({"IO_FAULTS_OFD_LOCK": str(ENOLCK)}, None, "new"),
    ({"IO_FAULTS_OFD_LOCK": str(EINVAL)}, None, "new"),
    # No locks at all: never written unlocked.
    ({"IO_FAULTS_OFD_LOCK": str(ENOLCK), "IO_FAULTS_FLOCK": str(ENOLCK)},
     "cannot lock a temporary file: No locks available", "old"),
    # A folder this user may not list is flushed with its whole file system.
    ({"IO_FAULTS_OPEN_DIR": str(EACCES)}, None, "new"),
    ({"IO_FAULTS_OPEN_DIR": str(EPERM)}, None, "new"),
    ({"IO_FAULTS_OPEN_DIR": str(EACCES), "IO_FAULTS_SYNCFS": str(EIO)},
     MAY_NOT_BE_DURABLE + "its folder cannot be opened (Permission denied) and its file system cannot be flushed "
     "to disk: Input/output error", "new"),
    ({"IO_FAULTS_OPEN_DIR": str(ENOENT)},
     MAY_NOT_BE_DURABLE + "cannot open its folder to flush it: No such file or directory", "new"),
    ({"IO_FAULTS_OPEN_DIR": str(EMFILE)},
     MAY_NOT_BE_DURABLE + "cannot open its folder to flush it: Too many open files", "new"),
    # Each step of the file's own says that it failed.
    ({"IO_FAULTS_PWRITE": str(EIO)}, "cannot write the file: Input/output error", "old"),
    ({"IO_FAULTS_FALLOCATE": str(EIO)}, "cannot claim disk space for the file: Input/output error", "old"),
    # A claim that fails fails the file, also where a write would still find room.
    ({"IO_FAULTS_FALLOCATE": str(ENOSPC)}, "cannot claim disk space for the file: No space left on device", "old"),
    # A file system that cannot claim blocks ahead.
    ({"IO_FAULTS_FALLOCATE": str(EOPNOTSUPP)}, None, "new"),
    ({"IO_FAULTS_FTRUNCATE": str(EIO)},
     "cannot give back the disk space claimed beyond the end of the file: Input/output error", "old"),
    ({"IO_FAULTS_RENAME": str(EPERM)}, "cannot rename the temporary file into place: Operation not permitted", "old"),
], ids=["folder fsync fails", "folder fsync unsupported", "file fsync fails", "no OFD locks", "old kernel",
        "no locks", "folder not readable", "folder not permitted", "folder not readable, file system flush fails",
        "folder gone", "no descriptor for the folder", "first write fails", "claim fails", "claim finds no room",
        "no claims here", "give-back fails", "rename refused"])
def test_failed_flushes_and_locks(tmp_path, io_faults, faults, message, held):
    folder = tmp_path / "out"
    folder.mkdir()
    error, calls, got, target = faulted_write(io_faults, folder, faults)
    if message is None:
        assert error is None
    else:
        assert error == ["RuntimeError", f"write_h5zeb({target}): {message}"]
    assert got == held
    assert listing(folder) == ["scan.h5zeb"]  # no temporary left
    tmp = os.path.join(os.path.dirname(target), slot_names(target)[0])
    if "IO_FAULTS_OFD_LOCK" in faults:  # the lock fell back to flock on the temporary
        assert [c for c in calls if c.startswith(("ofd-lock", "flock"))][:2] == [f"ofd-lock {tmp}", f"flock {tmp}"]
    if faults.get("IO_FAULTS_OPEN_DIR") in (str(EACCES), str(EPERM)):  # the new file's file system was flushed
        assert calls[-1] == f"syncfs {target}" and f"rename {tmp} {target}" in calls


# ---- what replaced files keep of the old one ---------------------------------------------------

@pytest.mark.parametrize("owner", [None, STRANGER], ids=["own file", "another user's file"])
@pytest.mark.parametrize("mode", [0o4755, 0o2755, 0o1755, 0o6711, 0o640, 0o600], ids=oct)
def test_a_replaced_file_keeps_its_permission_bits_only(tmp_path, mode, owner):
    if owner is not None and not ROOT:
        pytest.skip("files of another user can only be made as root")
    target = tmp_path / "scan.h5zeb"
    scan(echo(3, 20)).to_h5zeb(str(target))
    if owner is not None:
        os.chown(target, owner, owner)
    os.chmod(target, mode)
    assert stat.S_IMODE(os.stat(target).st_mode) == mode
    scan(echo(6, 40)).to_h5zeb(str(target))
    st = os.stat(target)
    # Never set-user-ID, set-group-ID or sticky: those were the old owner's to give.
    assert stat.S_IMODE(st.st_mode) == mode & 0o777
    assert (st.st_uid, st.st_gid) == (os.geteuid(), os.getegid())
    np.testing.assert_array_equal(ZEBScan(str(target)).data, echo(6, 40))


def umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o604, 0o755, None], ids=lambda m: "new file" if m is None else oct(m))
def test_a_file_is_never_more_readable_while_written_than_it_will_be(tmp_path, io_faults, mode):
    # Another user who opens the temporary while it is written keeps reading
    # it through that descriptor once it has been renamed: it must never have
    # had more permission than the file it becomes.
    folder = tmp_path / "out"
    folder.mkdir()
    if mode is None:
        target = str(folder / "scan.h5zeb")
        log = str(tmp_path / "calls.log")
        env = dict(os.environ, IO_FAULTS_LOG=log, IO_FAULTS_UNDER=str(folder))
        env["LD_PRELOAD"] = (os.environ.get("LD_PRELOAD", "") + " " + io_faults).strip()
        proc = subprocess.run([sys.executable, "-c", FAULTED_WRITE, MODULE_DIR, HERE, target], capture_output=True,
                              text=True, env=env, timeout=120)
        assert proc.returncode == 0 and json.loads(proc.stdout.splitlines()[-1]) is None, proc.stderr[-2000:]
        calls = open(log).read().splitlines()
        expected = 0o666 & ~umask()
    else:
        error, calls, held, target = faulted_write(io_faults, folder, {}, mode)
        assert error is None and held == "new"
        expected = mode
    tmp = os.path.join(os.path.dirname(target), slot_names(target)[0])
    writes = [c for c in calls if c.startswith(f"write {tmp} ")]
    assert len(writes) > 3
    assert set(writes) == {f"write {tmp} 0{expected:o}"}  # from the first byte
    assert stat.S_IMODE(os.stat(target).st_mode) == expected


@pytest.mark.parametrize("mode, message", [
    (0o640, "cannot give the temporary file the permission bits 0640: Operation not permitted"),
    (0o600, None),  # made private, it needs no change
], ids=["0o640", "0o600"])
def test_a_temporary_that_cannot_get_the_files_permission_bits_is_not_written(tmp_path, io_faults, mode, message):
    # A file system whose chmod fails: the new file never gets other bits than
    # the old one had.
    folder = tmp_path / "out"
    folder.mkdir()
    error, calls, held, target = faulted_write(io_faults, folder, {"IO_FAULTS_FCHMOD": str(EPERM)}, mode)
    tmp = os.path.join(os.path.dirname(target), slot_names(target)[0])
    if message is None:
        assert error is None and held == "new"
    else:
        assert error == ["RuntimeError", f"write_h5zeb({target}): {message}"] and held == "old"
        assert not any(c.startswith(f"write {tmp} ") for c in calls)  # not a byte of it
    assert stat.S_IMODE(os.stat(target).st_mode) == mode
    assert listing(folder) == ["scan.h5zeb"]


def test_a_temporary_that_cannot_be_removed_is_emptied_and_named(tmp_path, io_faults):
    folder = tmp_path / "out"
    folder.mkdir()
    error, calls, held, target = faulted_write(io_faults, folder, {"IO_FAULTS_RENAME": str(EPERM),
                                                                   "IO_FAULTS_UNLINK": str(EPERM)})
    tmp = os.path.join(os.path.dirname(target), slot_names(target)[0])
    assert error == ["RuntimeError", f"write_h5zeb({target}): cannot rename the temporary file into place: Operation "
                     f"not permitted (the temporary file {tmp} is left behind, emptied: it cannot be removed: "
                     "Operation not permitted)"]
    assert held == "old"
    assert os.path.getsize(tmp) == 0 and os.stat(tmp).st_blocks == 0  # it keeps no space
    # The next write takes it for abandoned and removes it.
    write_small(target)
    assert listing(folder) == ["scan.h5zeb"]


@pytest.fixture
def append_only(tmp_path):
    """A folder that takes new files but lets none be renamed or removed
    (chattr +a), holding an old scan.h5zeb and scan.h5zebd."""
    folder = tmp_path / "append-only"
    folder.mkdir()
    scan(echo(3, 20)).to_h5zeb(str(folder / "scan.h5zeb"))
    ZEBDataset([scan(echo(3, 20))]).save(str(folder / "scan.h5zebd"))
    if shutil.which("chattr") is None or subprocess.run(["chattr", "+a", str(folder)],
                                                        capture_output=True).returncode != 0:
        pytest.skip("no append-only folder can be made here")
    yield folder
    subprocess.run(["chattr", "-a", str(folder)], check=True)


@pytest.mark.parametrize("name", ["scan.h5zeb", "new.h5zeb", "scan.h5zebd"])
def test_an_append_only_folder_is_refused_before_anything_is_written(append_only, name):
    before = {n: (append_only / n).read_bytes() for n in listing(append_only)}
    target = append_only / name
    s = scan(echo(6, 40))
    with pytest.raises(RuntimeError) as e:
        s.to_h5zeb(str(target)) if name.endswith(".h5zeb") else ZEBDataset([s]).save(str(target))
    op = "write_h5zeb" if name.endswith(".h5zeb") else "write_h5zebd"
    assert str(e.value) == (f"{op}({target}): the folder {append_only} is append-only: no file can be renamed into "
                            "it: Operation not permitted")
    assert {n: (append_only / n).read_bytes() for n in listing(append_only)} == before  # and no temporary


# ---- temporaries' names taken by what a writer cannot remove ----------------------------------

def block(path, kind):
    if kind == "FIFO":
        os.mkfifo(path)
    elif kind == "directory":
        os.mkdir(path)
    elif kind == "symbolic link":
        os.symlink("nowhere", path)
    else:
        s = socket.socket(socket.AF_UNIX)
        s.bind(path)
        s.close()


@pytest.mark.parametrize("writers", [8, 0])
def test_names_taken_by_what_a_writer_cannot_remove_are_named(tmp_path, writers):
    import fcntl

    target = str(tmp_path / "scan.h5zeb")
    scan(echo(3, 20)).to_h5zeb(target)
    names = slot_names(target)
    kinds = ["FIFO", "directory", "symbolic link", "socket"]
    held = []  # temporaries of live writers: locked (a record lock meets the writer's lock too)
    try:
        for k, name in enumerate(names):
            path = str(tmp_path / name)
            if k < writers:
                f = open(path, "wb")
                fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                held.append(f)
            else:
                block(path, kinds[(k - writers) % 4])
        before = listing(tmp_path)
        with pytest.raises(RuntimeError) as e:
            scan(echo(6, 40)).to_h5zeb(target)
        assert listing(tmp_path) == before
    finally:
        for f in held:
            f.close()
    groups = ([f"by other writers ({', '.join(names[:writers])})"] if writers else []) + [
        f"by a {kind} ({', '.join(names[writers + j::4])})" for j, kind in enumerate(kinds)]
    assert str(e.value) == (f"write_h5zeb({target}): cannot create a temporary file: all 16 of its names are taken "
                            f"in {tmp_path}: " + "; ".join(groups))
    np.testing.assert_array_equal(ZEBScan(target).data, echo(3, 20))
