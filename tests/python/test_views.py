"""Views of member buffers stay safe when their owner replaces the buffer.

Each case takes views, makes the owner replace the buffer they show, then
reads and writes through the old views.  The test command also runs this file
against a build with AddressSanitizer, where touching released memory aborts.
"""
import gc
import os

import numpy as np
import pytest

from _tarvik import ZEBLabels, ZEBScan
from factories import grid_fields, make_scan

# The grid of most scans here: 2 x 3 A-scans.
GRID = grid_fields(2, 3)


def test_running_the_intended_build():
    if os.environ.get("TARVIK_EXPECT_ASAN"):
        import _tarvik

        assert os.sep + "asan" + os.sep in _tarvik.__file__


@pytest.fixture
def scan_file(tmp_path):
    path = tmp_path / "other.h5zeb"
    make_scan(np.full((6, 8), 5, np.int8), GRID, labels=[1, 0, 1, 0, 1, 0]).to_h5zeb(str(path))
    return str(path)


def churn():
    # Reuse freed memory so that a dangling view would see foreign bytes.
    junk = [np.full(1 << 12, 99, dtype=np.int8).tobytes() for _ in range(64)]
    gc.collect()
    return junk


def signal_views(s):
    return [s.data, s[0], s[-1], s[1:3], s[(1, 2)], s.scan(4), s.scan(0, 1)]


def label_views(s):
    return [s.labels, s.zeblabels.labels]


# name -> (replacement, replaces the signal buffer, replaces the label buffer)
REPLACEMENTS = {
    "_assign": (
        lambda s, f: s._assign(make_scan(np.full((6, 8), 3, np.int8), GRID, labels=[0, 1, 0, 1, 0, 1])), True, True),
    "_assign_smaller": (
        lambda s, f: s._assign(make_scan(np.full((1, 2), 3, np.int8), grid_fields(1, 1), labels=[1])), True, True),
    "_load_file": (lambda s, f: s._load_file(f), True, True),
    "set_labels": (lambda s, f: s.set_labels([1, 1, 0, 0, 1, 1], ["healthy", "crack"]), False, True),
    "zeblabels_setter": (
        lambda s, f: setattr(s, "zeblabels", ZEBLabels(np.zeros(6, np.int8), ["healthy"])), False, True),
    "_downsample": (lambda s, f: s._downsample(2, "sample"), True, False),
    "_rotate": (lambda s, f: s._rotate(90), True, True),
    "_mirror": (lambda s, f: s._mirror("x"), True, True),
    "_rectangle_select_ip": (lambda s, f: s._rectangle_select_ip(0, 2, 1, 3), True, True),
    "_time_range_select_ip": (lambda s, f: s._time_range_select_ip(10.0, 50.0), True, True),
    "_zgate_ip": (lambda s, f: s._zgate_ip(0.001, 4), True, False),
}


@pytest.mark.parametrize("name", sorted(REPLACEMENTS))
def test_old_views_keep_their_buffer(name, scan_file):
    replace, signals_replaced, labels_replaced = REPLACEMENTS[name]
    s = make_scan(np.full((6, 8), 1, np.int8), GRID, labels=[0, 1, 0, 1, 0, 1])
    sig = signal_views(s)
    lab = label_views(s)
    replace(s, scan_file)
    junk = churn()
    # Old views still show the old contents...
    for v in sig:
        assert (v == 1).all()
    for v in lab:
        np.testing.assert_array_equal(v, [0, 1, 0, 1, 0, 1])
    # ...and writing through them lands in their own buffer, never in freed memory.
    for v in sig:
        v[...] = 42
    for v in lab:
        v[...] = 7
    assert junk[0][0] == 99
    assert (s.data == 42).all() != signals_replaced or s.data.size == 0
    assert (s.labels == 7).all() != labels_replaced
    assert np.shares_memory(sig[0], s.data) != signals_replaced or s.data.size == 0
    assert np.shares_memory(lab[0], s.labels) != labels_replaced


def test_views_share_the_live_buffer_until_replaced():
    s = make_scan(np.full((6, 8), 0, np.int8), GRID)
    a, b = s.data, s[2]
    b[0] = 17
    assert a[2, 0] == 17 and s.data[2, 0] == 17
    assert np.shares_memory(a, s.data)
    s._assign(make_scan(np.full((6, 8), 4, np.int8), GRID))
    assert not np.shares_memory(a, s.data)
    assert a[2, 0] == 17 and s.data[2, 0] == 4


def test_failed_replacement_keeps_views_attached():
    s = make_scan(np.full((6, 8), 1, np.int8), GRID, labels=[0, 1, 0, 1, 0, 1])
    v = s.labels
    with pytest.raises(ValueError):
        s.set_labels([0, 1, 0])  # wrong length: nothing changes
    v[0] = 1
    assert s.labels[0] == 1 and np.shares_memory(v, s.labels)
    d = s.data
    with pytest.raises(RuntimeError):
        s._load_file("/nonexistent/dir/x.h5zeb")
    d[0, 0] = 9
    assert s.data[0, 0] == 9


def test_view_keeps_scan_alive():
    s = make_scan(np.full((6, 8), 6, np.int8), GRID, labels=[0, 1, 0, 1, 0, 1])
    zl = s.zeblabels
    row, data, labels, zlabels = s[1], s.data, s.labels, zl.labels
    del s, zl
    churn()
    assert (row == 6).all() and (data == 6).all()
    np.testing.assert_array_equal(labels, [0, 1, 0, 1, 0, 1])
    np.testing.assert_array_equal(zlabels, [0, 1, 0, 1, 0, 1])


def test_views_through_reference_labels_survive_scan_replacement(scan_file):
    s = make_scan(np.full((6, 8), 1, np.int8), GRID, labels=[0, 1, 0, 1, 0, 1])
    zl = s.zeblabels
    v = zl.labels
    s._load_file(scan_file)
    churn()
    np.testing.assert_array_equal(v, [0, 1, 0, 1, 0, 1])
    v[:] = 0
    # The reference object shows the scan's current labels.
    np.testing.assert_array_equal(zl.labels, [1, 0, 1, 0, 1, 0])


def test_in_place_label_operations_keep_the_view_live():
    lab = ZEBLabels(np.array([0, 3, 3, -1], dtype=np.int8), ["healthy", "a", "b", "c"])
    v = lab.labels
    lab.clean_labels()
    np.testing.assert_array_equal(v, lab.labels)
    assert np.shares_memory(v, lab.labels)
    lab.relabel({1: 0})
    np.testing.assert_array_equal(v, [0, 0, 0, -1])


def test_views_of_empty_buffers():
    s = ZEBScan()
    d, l = s.data, s.labels
    assert d.shape == (0, 0) and l.shape == (0,)
    s._assign(make_scan(np.full((6, 8), 1, np.int8), GRID))
    assert d.shape == (0, 0) and s.data.shape == (6, 8)


def test_lazy_scan_views_after_loading(scan_file):
    s = ZEBScan(scan_file, mmap=True)
    lab = s.labels  # no load needed
    assert not s.loaded
    row = s[0]
    assert s.loaded and (row == 5).all()
    s.set_labels([0, 0, 0, 0, 0, 0], ["healthy"])
    churn()
    np.testing.assert_array_equal(lab, [1, 0, 1, 0, 1, 0])


def make_dataset():
    from _tarvik import ZEBDataset

    d = ZEBDataset([make_scan(np.full((6, 16), 1, np.int8), GRID, labels=[0, 1, 0, 1, 0, 1])])
    d.Z = np.full((6, 2), 1.0, dtype=np.float32)
    d.V = np.full((6, 3), 1.0, dtype=np.float32)
    return d


# name -> (replacement, the dataset's buffers it replaces)
DATASET_REPLACEMENTS = {
    "_preprocess_gate": (lambda d: d._preprocess("gate", start=2, end=10), {"X"}),
    "_preprocess_normalize": (lambda d: d._preprocess("normalize", mode="max"), {"X"}),
    "_preprocess_moving_average": (lambda d: d._preprocess("moving_average", window=3), {"X"}),
    "Z_setter": (lambda d: setattr(d, "Z", np.zeros((6, 4), dtype=np.float32)), {"Z"}),
    "Z_setter_none": (lambda d: setattr(d, "Z", None), {"Z"}),
    "V_setter": (lambda d: setattr(d, "V", np.zeros((6, 1), dtype=np.float32)), {"V"}),
    "V_setter_none": (lambda d: setattr(d, "V", None), {"V"}),
}


@pytest.mark.parametrize("name", sorted(DATASET_REPLACEMENTS))
def test_old_dataset_views_keep_their_buffer(name):
    replace, replaced = DATASET_REPLACEMENTS[name]
    d = make_dataset()
    old = {"X": d.X, "Z": d.Z, "V": d.V}
    labels = d.labels.labels
    replace(d)
    junk = churn()
    for v in old.values():
        assert (v == 1.0).all()
    for v in old.values():
        v[...] = 42.0
    labels[...] = 1
    assert junk[0][0] == 99
    for key, v in old.items():
        now = getattr(d, key)
        if key in replaced:
            assert now is None or not np.shares_memory(v, now)
            assert now is None or not (now == 42.0).all()
        else:
            assert np.shares_memory(v, now) and (now == 42.0).all()
    # The merged labels are edited in place and never replaced.
    assert np.shares_memory(labels, d.labels.labels)


def test_failed_dataset_replacement_keeps_views_attached():
    d = make_dataset()
    v = d.X
    with pytest.raises(ValueError):
        d._preprocess("lp")
    v[0, 0] = 7.0
    assert d.X[0, 0] == 7.0 and np.shares_memory(v, d.X)


def test_dataset_views_keep_dataset_alive():
    d = make_dataset()
    x, z, lab = d.X, d.Z, d.labels
    del d
    churn()
    assert (x == 1.0).all() and (z == 1.0).all()
    np.testing.assert_array_equal(lab.labels, [0, 1, 0, 1, 0, 1])
