"""A walk along tarvik's typical road, as far as it is built.

Builds a synthetic scan, writes it as a .h5zeb file, opens the file lazily,
reads an A-scan through a zero-copy view and saves a copy.
"""
import os
import tempfile

import numpy as np

import _tarvik

nlines, cols, scanlen = 3, 4, 64
header = _tarvik.ZEBHeader(scanspline=cols, nlines=nlines, scanlen=scanlen, samplerate=250.0, tzero=100,
                           resolution=10.0, mode="echo", extra={"operator": "x", "gain": [1, 2]})
print("header:", header.json_str())
print("time axis (ns), first samples:", header.time(0, 4))

# Synthetic echoes: a decaying tone whose delay grows along each line.
t = np.arange(scanlen)
signals = np.stack([
    np.round(100 * np.exp(-((t - 10 - 3 * (i % cols)) / 6.0) ** 2) * np.cos(t / 2.0)).astype(np.int8)
    for i in range(nlines * cols)
])
labels = _tarvik.ZEBLabels(np.array([0, 1] * (nlines * cols // 2), dtype=np.int8), ["healthy", "crack"])
scan = _tarvik.ZEBScan.from_data(signals, header, starts=[10 + 3 * (i % cols) for i in range(nlines * cols)],
                                 zeblabels=labels)

with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "synthetic.h5zeb")
    scan.to_h5zeb(path)

    lazy = _tarvik.ZEBScan.from_file(path, mmap=True)
    print(f"opened lazily: loaded={lazy.loaded}, {len(lazy)} A-scans, grid {lazy.shape}, "
          f"classes {lazy.zeblabels.class_distribution()}")
    row = lazy[1, 2]  # grid line 1, column 2: a view into the scan's buffer
    print(f"A-scan (1, 2): peak {int(np.abs(row).max())} at sample {int(np.abs(row).argmax())}, "
          f"loaded={lazy.loaded}")
    print("its time axis starts at", lazy.time(index=1 * cols + 2)[0], "ns")
    print("header read back:", lazy.header)

    copy_path = os.path.join(tmp, "copy.h5zeb")
    lazy.copy().to_h5zeb(copy_path)
    again = _tarvik.ZEBScan(copy_path)
    print("copy saved and read back identical:", bool(np.array_equal(again.data, signals)),
          "header hash equal:", again.header_hash() == scan.header_hash())

    # Downsample the lazily opened scan by 4 with the anti-aliasing filter and save it.
    lazy._downsample(4, "decimate")
    print(f"downsampled: scanlen {lazy.scanlen}, samplerate {lazy.samplerate} MHz, "
          f"downsample_factor {lazy.downsample_factor}, starts {lazy.starts[:4]}")
    lazy.to_h5zeb(os.path.join(tmp, "downsampled.h5zeb"))

    # Pool two scans into one dataset, low-pass it in place and save it.
    other = _tarvik.ZEBScan.from_data(signals[:, : scanlen // 2].copy(),
                                      _tarvik.ZEBHeader(cols, nlines, scanlen // 2, 250.0, 100, 10.0),
                                      zeblabels=labels)
    dataset = _tarvik.ZEBDataset([scan, other])
    print(f"dataset: X {dataset.X.shape} {dataset.X.dtype}, classes {dataset.class_distribution()}")
    dataset._preprocess("lp", cutoff=20.0e6, fs=250.0e6)
    dataset.save(os.path.join(tmp, "pooled.h5zebd"))
    print("dataset saved; row 0 after low-pass starts with", np.round(dataset.X[0, 8:12], 2))
