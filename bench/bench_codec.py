"""The file codec's levels, measured on the data users save.

Compresses the chunks of four kinds of matrices, each in chunks of the files'
size (whole rows of at most 1 MiB), on one thread, with libdeflate (the
codec tarvik links; its levels 1 to 3, called through ctypes) and with zlib's
level 3 (Python's zlib module: the library and level HDF5's filter and h5py
use), and prints per codec and kind the stored size as a fraction of the raw
bytes, the size against zlib 3 and the speed in MiB/s of one core.

  int8 scan        the signals of bench_h5zeb.py's echo-like scans (four of
                   2,500 signals)
  float X          the X of a dataset of those scans (float32 copies)
  X, zscore        that X after normalize zscore
  X, lp + zscore   that X after lp (10 MHz at 100 MHz) and normalize zscore,
                   as ZEBDataset._preprocess does them: the X users save most

A level qualifies when no kind comes out larger than zlib 3 makes it; of
those, the fastest is the one to use.  Times are medians of alternating
rounds over the same chunks.  Run from the repository root after
scripts/setup.sh:
    .venv/bin/python bench/bench_codec.py [--quick] [--rounds N]
"""
import ctypes
import ctypes.util
import os
import statistics
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import bench_args, blas_environment  # noqa: E402

blas_environment()

CHUNK_BYTES = 1 << 20
LEVELS = (1, 2, 3)


def libdeflate():
    path = ctypes.util.find_library("deflate")
    if path is None:
        raise SystemExit("bench_codec: libdeflate (Debian's libdeflate0) is not installed")
    lib = ctypes.CDLL(path)
    lib.libdeflate_alloc_compressor.restype = ctypes.c_void_p
    lib.libdeflate_alloc_compressor.argtypes = [ctypes.c_int]
    lib.libdeflate_free_compressor.argtypes = [ctypes.c_void_p]
    lib.libdeflate_zlib_compress.restype = ctypes.c_size_t
    lib.libdeflate_zlib_compress.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                             ctypes.c_size_t]
    return lib


def chunks_of(matrix):
    """The raw bytes of each chunk of whole rows of at most 1 MiB."""
    import numpy as np

    rows = max(1, CHUNK_BYTES // matrix[0].nbytes)
    return [np.ascontiguousarray(matrix[r:r + rows]).tobytes() for r in range(0, len(matrix), rows)]


def kinds(scans):
    import _tarvik

    data = [s.data for s in scans]
    ds = _tarvik.ZEBDataset(scans)
    out = [("int8 scan", [c for d in data for c in chunks_of(d)]), ("float X", chunks_of(ds.X))]
    z = _tarvik.ZEBDataset(scans)
    z._preprocess("normalize", mode="zscore")
    out.append(("X, zscore", chunks_of(z.X)))
    ds._preprocess("lp", cutoff=1e7, fs=1e8)
    ds._preprocess("normalize", mode="zscore")
    out.append(("X, lp + zscore", chunks_of(ds.X)))
    return out


def codecs(lib):
    """(name, compress(bytes) -> size) of every codec measured."""
    out = [("zlib 3", lambda b: len(zlib.compress(b, 3)))]
    for level in LEVELS:
        c = lib.libdeflate_alloc_compressor(level)
        room = ctypes.create_string_buffer(CHUNK_BYTES + CHUNK_BYTES // 64 + 1024)

        def compress(b, c=c, room=room):
            return lib.libdeflate_zlib_compress(c, b, len(b), room, len(room))

        out.append((f"libdeflate {level}", compress))
    return out


def main(argv=None):
    args = bench_args(__doc__, argv, json_flag=False)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import bench_h5zeb

    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    lib = libdeflate()
    # A quarter of each scan's grid lines (a tenth with --quick): 77 (31)
    # chunks of X of each kind.
    bench_h5zeb.NLINES = 10 if args.quick else 25
    scans = bench_h5zeb.make_scans()
    table = []
    for kind, chunks in kinds(scans):
        raw = sum(len(c) for c in chunks)
        named = codecs(lib)
        sizes = {name: sum(f(c) for c in chunks) for name, f in named}
        times = {name: [] for name, _ in named}
        for _ in range(args.rounds):
            for name, f in named:
                t0 = time.perf_counter()
                for c in chunks:
                    f(c)
                times[name].append(time.perf_counter() - t0)
        for name, _ in named:
            speed = raw / (1 << 20) / statistics.median(times[name])
            table.append((kind, name, sizes[name] / raw, sizes[name] / sizes["zlib 3"] - 1, speed))
        print(f"{kind}: {len(chunks)} chunks, {raw / (1 << 20):.0f} MiB", file=sys.stderr, flush=True)
    print(f"{'data':<16}{'codec':<14}{'size / raw':>11}{'vs zlib 3':>11}{'MiB/s, 1 core':>15}")
    for kind, name, fraction, against, speed in table:
        print(f"{kind:<16}{name:<14}{fraction:>11.3f}{100 * against:>+10.1f}%{speed:>15.0f}")
    print()
    for level in LEVELS:
        name = f"libdeflate {level}"
        worst = max(against for _, n, _, against, _ in table if n == name)
        print(f"{name}: {'no kind larger than zlib 3' if worst <= 0 else 'LARGER than zlib 3 on some kind'} "
              f"(largest {100 * worst:+.1f} %)")


if __name__ == "__main__":
    main()
