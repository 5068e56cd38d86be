"""Test data the Python tests share: random int8 A-scans, headers and scans.

Plain functions in a module the test files import, not fixtures: module-level
constants and parametrize tables build their data with them when a test file
is imported, where no fixture can be asked for.  Each test file keeps its own
reference values (data, labels, header fields) and passes them, or binds them
once with functools.partial.
"""
import numpy as np

from _tarvik import ZEBHeader, ZEBLabels, ZEBScan


def int8_signals(rows, cols, seed=0, *, low=-128, high=128, drawn_as=np.int8, extremes=False):
    """`rows` random A-scans of `cols` int8 samples from [low, high), the same for the same arguments.

    The generator draws in the integer type `drawn_as` (its draws differ by type)
    and the values are then cast to int8.  With `extremes`, the first two samples
    are -128 and 127, so that the whole int8 range is present.
    """
    data = np.random.default_rng(seed).integers(low, high, (rows, cols), dtype=drawn_as).astype(np.int8)
    if extremes and data.size >= 2:
        data.flat[0], data.flat[1] = -128, 127
    return data


def grid_fields(nlines, cols, *, samplerate=100.0, tzero=0, resolution=1.0):
    """The header fields of an nlines x cols grid of A-scans (scanlen is left to the data)."""
    return dict(scanspline=cols, nlines=nlines, samplerate=samplerate, tzero=tzero, resolution=resolution)


def make_header(fields=None, /, **changes):
    """A ZEBHeader of the keyword fields in the dict `fields`, with `changes` over them."""
    return ZEBHeader(**{**(fields or {}), **changes})


def make_scan(data, fields, *, labels=None, names=("healthy", "crack"), starts=None, **changes):
    """A ZEBScan of the int8 matrix `data`, one A-scan a row.

    Its header has the fields in the dict `fields` with `changes` over them, and
    as scanlen the width of `data` unless `changes` gives one.  The scan is
    labelled with ZEBLabels(labels, names) when `labels` is given.
    """
    header = make_header(fields, **{"scanlen": data.shape[1], **changes})
    zeblabels = None if labels is None else ZEBLabels(labels, names)
    return ZEBScan.from_data(data, header, starts=starts, zeblabels=zeblabels)
