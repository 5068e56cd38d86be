"""Reading and writing .h5zeb files: tarvik against h5py, side by side.

Prints the median time of each operation for both and their ratio
(h5py / tarvik; above 1 means tarvik is faster).  Run from the repository
root after scripts/setup.sh:  .venv/bin/python bench/bench_h5zeb.py
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import blas_environment, median_time, print_rows  # noqa: E402

blas_environment()

import h5py  # noqa: E402
import numpy as np  # noqa: E402

import _tarvik  # noqa: E402


def main(nlines=100, cols=100, scanlen=2000):
    rng = np.random.default_rng(0)
    data = rng.integers(-128, 128, size=(nlines * cols, scanlen), dtype=np.int8)
    header = _tarvik.ZEBHeader(cols, nlines, scanlen, 250.0, 0, 10.0, mode="echo")
    scan = _tarvik.ZEBScan.from_data(data, header)
    with tempfile.TemporaryDirectory() as tmp:
        ours = os.path.join(tmp, "a.h5zeb")
        theirs = os.path.join(tmp, "b.h5zeb")
        scan.to_h5zeb(ours)
        chunks = h5py.File(ours, "r")["data"].chunks

        def write_h5py():
            with h5py.File(theirs, "w") as f:
                f.create_dataset("data", data=data, chunks=chunks, compression="gzip", compression_opts=3)
                f.create_dataset("labels", data=np.full(len(data), -1, np.int8))

        def read_h5py():
            with h5py.File(ours, "r") as f:
                return f["data"][...]

        rows = [
            ("write", median_time(lambda: scan.to_h5zeb(ours), 3), median_time(write_h5py, 3)),
            ("read", median_time(lambda: _tarvik.ZEBScan(ours).data, 7), median_time(read_h5py, 7)),
            ("open lazily, labels", median_time(lambda: _tarvik.ZEBScan(ours, mmap=True).labels, 7),
             median_time(lambda: h5py.File(ours, "r")["labels"][...], 7)),
        ]
    print_rows(f"{nlines * cols} A-scans x {scanlen} samples ({data.nbytes / 2**20:.0f} MiB int8)", rows, "h5py")


if __name__ == "__main__":
    main(*map(int, sys.argv[1:]))
