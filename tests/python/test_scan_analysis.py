"""ZEBScan transformations, images and spectral views against numpy/scipy."""
from functools import partial

import numpy as np
import pytest
import scipy.signal as ss

from _tarvik import ZEBScan
from factories import grid_fields, int8_signals, make_scan

NAMES = ["healthy", "crack", "void"]

# The signals of this file are drawn as int64 and then cast to int8.
random_data = partial(int8_signals, drawn_as=np.int64)


def grid_scan(nlines=3, cols=4, scanlen=6):
    """Signal i starts with the value i, so its row shows where it came from."""
    n = nlines * cols
    data = random_data(n, scanlen, seed=1)
    data[:, 0] = np.arange(n)
    labels = [i % 3 for i in range(n)]
    starts = list(range(10, 10 + n))
    return make_scan(data, grid_fields(nlines, cols), labels=labels, names=NAMES, starts=starts)


def grid(values, s):
    return np.asarray(values).reshape(s.nlines, s.cols)


def snapshot(s):
    starts = None if s.starts is None else s.starts.copy()
    return (s.data.copy(), s.labels.copy(), starts, s.shape, s.scanlen, s.samplerate,
            s.downsample_factor, s.header.tzero, s.path)


def assert_same(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        if isinstance(x, np.ndarray) or isinstance(y, np.ndarray):
            np.testing.assert_array_equal(x, y)
        else:
            assert x == y


# ---- images and normalisation ----

@pytest.mark.parametrize("mode, dtype, oracle", [
    ("max", np.int8, lambda d: d.max(axis=1)),
    ("absmax", np.int8, lambda d: np.minimum(np.abs(d.astype(np.int64)), 127).max(axis=1)),
    ("power", np.float32, lambda d: (d.astype(np.float64) ** 2).sum(axis=1)),
])
def test_image_in_grid_order(mode, dtype, oracle):
    data = random_data(6, 9)
    data[4, 3] = -128  # absmax saturates
    s = make_scan(data, grid_fields(2, 3))
    img = s.image(mode)
    assert img.dtype == dtype and img.shape == (2, 3)
    np.testing.assert_allclose(img, oracle(data).reshape(2, 3), rtol=1e-6)
    assert not np.shares_memory(img, s.data)


def test_normalized_data_divides_by_128():
    data = random_data(6, 9)
    data[0, :2] = [-128, 127]
    s = make_scan(data, grid_fields(2, 3))
    out = s.normalized_data()
    assert out.dtype == np.float32 and out.shape == (6, 9)
    np.testing.assert_array_equal(out, data.astype(np.float32) / 128)
    assert out[0, 0] == -1.0 and out[0, 1] == np.float32(127 / 128)
    out[...] = 0
    np.testing.assert_array_equal(s.data, data)


# ---- downsampling ----

def trunc_i8(x):
    return np.trunc(np.clip(x, -128, 127)).astype(np.int8)


DOWNSAMPLE_ORACLES = {
    "decimate": lambda d, f: trunc_i8(ss.decimate(d[:, :f * (d.shape[1] // f)].astype(float), f, axis=1)),
    "mean": lambda d, f: trunc_i8(d[:, :f * (d.shape[1] // f)].reshape(d.shape[0], -1, f).mean(axis=2)),
    "median": lambda d, f: trunc_i8(np.median(d[:, :f * (d.shape[1] // f)].reshape(d.shape[0], -1, f), axis=2)),
    "sample": lambda d, f: d[:, :f * (d.shape[1] // f):f],
}


@pytest.mark.parametrize("factor", [2, 3, 4])
@pytest.mark.parametrize("mode", sorted(DOWNSAMPLE_ORACLES))
@pytest.mark.parametrize("in_place", [True, False])
def test_downsample_modes(mode, factor, in_place):
    data = random_data(6, 67, low=-100, high=100)
    s = make_scan(data, grid_fields(2, 3, samplerate=100.0), starts=[0, 5, -1, 7, -3, 66])
    if in_place:
        assert s._downsample(factor, mode) is None
        out = s
    else:
        before = snapshot(s)
        out = s._downsampled(factor, mode)
        assert_same(snapshot(s), before)
    expected = DOWNSAMPLE_ORACLES[mode](data, factor)
    np.testing.assert_array_equal(out.data, expected)
    assert out.scanlen == 67 // factor
    assert out.samplerate == pytest.approx(100.0 / factor)
    assert out.downsample_factor == factor
    np.testing.assert_array_equal(out.starts, [0, 5 // factor, -1, 7 // factor, -1, 66 // factor])


def test_downsample_default_mode_is_decimate():
    data = random_data(6, 64, low=-100, high=100)
    s = make_scan(data, grid_fields(2, 3))
    np.testing.assert_array_equal(s._downsampled(4).data, DOWNSAMPLE_ORACLES["decimate"](data, 4))
    s._downsample(4)
    np.testing.assert_array_equal(s.data, DOWNSAMPLE_ORACLES["decimate"](data, 4))


@pytest.mark.parametrize("mode", ["Mean", "", "decimate ", "anything"])
def test_downsampled_takes_unlisted_modes_as_decimate(mode):
    data = random_data(6, 64, low=-100, high=100)
    s = make_scan(data, grid_fields(2, 3))
    np.testing.assert_array_equal(s._downsampled(2, mode).data, DOWNSAMPLE_ORACLES["decimate"](data, 2))


def test_downsample_halves_scanlen_and_detaches_old_views():
    s = make_scan(random_data(6, 65), grid_fields(2, 3))
    old = s.data
    s._downsample(2, "sample")
    assert s.scanlen == 32 and s.data.shape == (6, 32)
    assert old.shape == (6, 65) and not np.shares_memory(old, s.data)


# ---- rotation and mirroring ----

GRID_MOVES = [
    ("_rotate", 90, lambda g: np.rot90(g, -1)),
    ("_rotate", 450, lambda g: np.rot90(g, -1)),
    ("_rotate", 180, lambda g: np.rot90(g, 2)),
    ("_rotate", -90, lambda g: np.rot90(g, 1)),
    ("_rotate", 270, lambda g: np.rot90(g, 1)),
    ("_rotate", 360, lambda g: g),
    ("_mirror", "x", np.fliplr),
    ("_mirror", "X", np.fliplr),
    ("_mirror", "y", np.flipud),
    ("_mirror", "Y", np.flipud),
]


@pytest.mark.parametrize("name, arg, move", GRID_MOVES)
@pytest.mark.parametrize("in_place", [True, False])
def test_grid_moves_carry_labels_and_starts(name, arg, move, in_place):
    s = grid_scan()
    index = grid(np.arange(12), s)
    labels = grid(s.labels.copy(), s)
    starts = grid(s.starts, s)
    data = s.data.copy()
    s.path = "kept.h5zeb"
    if in_place:
        assert getattr(s, name)(arg) is None
        out = s
    else:
        before = snapshot(s)
        out = getattr(s, name + "d" if name == "_rotate" else name + "ed")(arg)
        assert_same(snapshot(s), before)
    moved = move(index)
    assert out.shape == moved.shape
    assert out.path == "kept.h5zeb"
    np.testing.assert_array_equal(out.data, data[moved.ravel()])
    np.testing.assert_array_equal(grid(out.labels, out), move(labels))
    np.testing.assert_array_equal(grid(out.starts, out), move(starts))
    np.testing.assert_array_equal(grid(out.data[:, 0], out), moved)


# ---- selections ----

@pytest.mark.parametrize("bounds", [(0, 3, 0, 4), (1, 3, 1, 3), (2, 3, 0, 1), (0, 1, 3, 4)])
@pytest.mark.parametrize("in_place", [True, False])
def test_rectangle_select(bounds, in_place):
    ls, le, cs, ce = bounds
    s = grid_scan()
    s.path = "source.h5zeb"
    picked = grid(np.arange(12), s)[ls:le, cs:ce]
    data, labels, starts = s.data.copy(), s.labels.copy(), s.starts.copy()
    if in_place:
        assert s._rectangle_select_ip(ls, le, cs, ce) is None
        out = s
    else:
        before = snapshot(s)
        out = s._rectangle_select(line_start=ls, line_end=le, col_start=cs, col_end=ce)
        assert_same(snapshot(s), before)
    assert out.shape == picked.shape and out.path == ""
    np.testing.assert_array_equal(out.data, data[picked.ravel()])
    np.testing.assert_array_equal(out.labels, labels[picked.ravel()])
    np.testing.assert_array_equal(out.starts, starts[picked.ravel()])
    assert out.label_names == s.label_names


@pytest.mark.parametrize("times, span", [
    ((20.0, 50.0), (2, 5)),
    ((-100.0, 30), (0, 3)),
    ((44.0, 500.0), (4, 8)),
    ((16.0, 34.0), (2, 3)),  # 1.6 and 3.4 samples round to 2 and 3
])
@pytest.mark.parametrize("in_place", [True, False])
def test_time_range_select(times, span, in_place):
    s = grid_scan(scanlen=8)  # 100 MHz: 10 ns per sample, tzero 0
    s.path = "source.h5zeb"
    data, labels = s.data.copy(), s.labels.copy()
    a, b = span
    if in_place:
        assert s._time_range_select_ip(*times) is None
        out = s
    else:
        before = snapshot(s)
        out = s._time_range_select(start_time=times[0], end_time=times[1])
        assert_same(snapshot(s), before)
    np.testing.assert_array_equal(out.data, data[:, a:b])
    assert out.scanlen == b - a and out.header.tzero == 10 * a
    assert out.starts is None and out.path == ""
    np.testing.assert_array_equal(out.labels, labels)


# ---- gating ----

def gate_oracle(data, threshold, length):
    rows = np.zeros((data.shape[0], length), np.int8)
    rel = []
    for i, row in enumerate(data.astype(np.int64)):
        hits = np.flatnonzero(np.abs(row) >= threshold * 127)
        if hits.size == 0:
            rel.append(-1)
            continue
        p = min(hits[0], data.shape[1] - length)
        rel.append(p)
        rows[i] = data[i, p:p + length]
    return rows, np.array(rel)


@pytest.mark.parametrize("in_place", [True, False])
def test_zgate_against_oracle(in_place):
    data = random_data(6, 20, low=-20, high=20)
    data[0, 3] = 90       # early trigger
    data[1, 18] = -128    # late trigger: window pulled back
    data[2, 0] = 64       # exactly 0.5 * 127 is not reached
    data[3, 7] = -64
    data[5, 10] = 100     # its old start is -1: stays unaligned
    s = make_scan(data, grid_fields(2, 3), starts=[1, 2, 3, 4, 5, -1])
    rows, rel = gate_oracle(data, 0.5, 5)
    if in_place:
        assert s._zgate_ip(0.5, 5) is None
        out = s
    else:
        before = snapshot(s)
        out = s._zgate_copy(threshold=0.5, length=5)
        assert_same(snapshot(s), before)
    old = np.array([1, 2, 3, 4, 5, -1])
    valid = (rel != -1) & (old != -1)
    rows[~valid] = 0
    np.testing.assert_array_equal(out.data, rows)
    np.testing.assert_array_equal(out.starts, np.where(valid, old + rel, -1))
    assert out.scanlen == 5


def test_zgate_copy_defaults():
    data = np.zeros((4, 2100), np.int8)
    data[:, 7] = 26  # 26 >= 0.2 * 127 = 25.4
    data[1, 7] = 25
    data[1, 50] = -30
    s = make_scan(data, grid_fields(2, 2))
    out = s._zgate_copy()
    assert out.scanlen == 2000
    rows, rel = gate_oracle(data, 0.2, 2000)
    np.testing.assert_array_equal(out.data, rows)
    np.testing.assert_array_equal(out.starts, rel)


# ---- spectral views ----

def test_compute_stft_matches_scipy():
    data = random_data(7, 64)
    s = make_scan(data, grid_fields(1, 7, samplerate=50.0))
    freqs, time, zxx = s._compute_stft(16, 8)
    assert (freqs.dtype, time.dtype, zxx.dtype) == (np.float32, np.float32, np.complex64)
    f, t, z = ss.stft(data.astype(np.float64), fs=50e6, window="hann", nperseg=16, noverlap=8,
                      detrend=False, boundary=None, padded=False, axis=-1)
    assert zxx.shape == z.shape == (7, 9, 7)
    np.testing.assert_allclose(freqs, f, rtol=1e-6)
    np.testing.assert_allclose(time, t, rtol=1e-6)
    np.testing.assert_allclose(zxx, z, rtol=1e-4, atol=1e-3)


def test_psd_matches_welch():
    data = random_data(6, 100)
    s = make_scan(data, grid_fields(2, 3, samplerate=40.0))
    result = s.psd(nperseg=32, noverlap=16)
    assert isinstance(result, tuple) and len(result) == 2
    freqs, psd = result
    assert (freqs.dtype, psd.dtype) == (np.float32, np.float32)
    f, p = ss.welch(data.astype(np.float64), fs=40e6, window="hann", nperseg=32, noverlap=16,
                    detrend=False, scaling="density", average="mean", axis=-1)
    assert psd.shape == p.shape == (6, 17)
    np.testing.assert_allclose(freqs, f, rtol=1e-6)
    np.testing.assert_allclose(psd, p, rtol=1e-4, atol=1e-12)


def test_power_spectrogram_matches_scipy():
    data = random_data(6, 90)
    s = make_scan(data, grid_fields(3, 2, samplerate=25.0))
    result = s.power_spectrogram(20, 5)
    assert isinstance(result, tuple) and len(result) == 3
    freqs, time, sxx = result
    assert (freqs.dtype, time.dtype, sxx.dtype) == (np.float32, np.float32, np.float32)
    f, t, p = ss.spectrogram(data.astype(np.float64), fs=25e6, window="hann", nperseg=20, noverlap=5,
                             detrend=False, scaling="density", mode="psd", axis=-1)
    assert sxx.shape == p.shape == (6, 11, 5)
    np.testing.assert_allclose(freqs, f, rtol=1e-6)
    np.testing.assert_allclose(time, t, rtol=1e-6)
    np.testing.assert_allclose(sxx, p, rtol=1e-4, atol=1e-12)


@pytest.mark.parametrize("name", ["_compute_stft", "psd", "power_spectrogram"])
def test_spectral_defaults_are_256_and_128(name):
    s = make_scan(random_data(2, 700), grid_fields(1, 2))
    default = getattr(s, name)()
    explicit = getattr(s, name)(256, 128)
    assert default[0].shape == (129,)
    for a, b in zip(default, explicit):
        np.testing.assert_array_equal(a, b)
    if name != "psd":
        assert default[1].shape == (4,)


# ---- lazy scans ----

LAZY_CALLS = {
    "image": lambda s: s.image("power"),
    "normalized_data": lambda s: s.normalized_data(),
    "_downsampled": lambda s: s._downsampled(2, "mean").data,
    "_rotated": lambda s: s._rotated(90).data,
    "_mirrored": lambda s: s._mirrored("y").data,
    "_rectangle_select": lambda s: s._rectangle_select(0, 2, 1, 3).data,
    "_time_range_select": lambda s: s._time_range_select(10.0, 40.0).data,
    "_zgate_copy": lambda s: s._zgate_copy(0.1, 4).data,
    "psd": lambda s: s.psd(4, 2)[1],
    "_rotate": lambda s: (s._rotate(270), s.data.copy())[1],
    "_zgate_ip": lambda s: (s._zgate_ip(0.1, 4), s.data.copy())[1],
}


@pytest.mark.parametrize("name", sorted(LAZY_CALLS))
def test_lazy_scans_load_first(name, tmp_path):
    path = str(tmp_path / "lazy.h5zeb")
    eager = grid_scan(nlines=2, cols=3, scanlen=8)
    eager.to_h5zeb(path)
    data = eager.data.copy()
    lazy = ZEBScan(path, mmap=True)
    assert not lazy.loaded
    got = LAZY_CALLS[name](lazy)
    assert lazy.loaded
    np.testing.assert_array_equal(got, LAZY_CALLS[name](eager))
    if not name.endswith(("_rotate", "_zgate_ip")):
        np.testing.assert_array_equal(lazy.data, data)


# ---- failures ----

ERRORS = [
    (lambda s: s.image("MAX"), ValueError, "Unsupported image type: MAX"),
    (lambda s: s.image(" max"), ValueError, "Unsupported image type:  max"),
    (lambda s: s.image(""), ValueError, "Unsupported image type: "),
    (lambda s: s._downsample(2, "Mean"), ValueError,
     "Invalid mode. Choose from 'decimate', 'mean', 'median', or 'sample'."),
    (lambda s: s._downsample(0, "mean"), ValueError, "Downsampling factor must be at least 1."),
    (lambda s: s._downsample(9, "mean"), ValueError, "Downsampling factor cannot be greater than scan length."),
    (lambda s: s._downsample(2), ValueError, "decimate: input too short"),
    (lambda s: s._downsampled(2, "other"), ValueError, "decimate: input too short"),
    (lambda s: s._rotate(45), ValueError, "degrees must be 90, 180, or 270."),
    (lambda s: s._rotated(100), ValueError, "degrees must be 90, 180, or 270."),
    (lambda s: s._mirror(""), ValueError, "orientation must be 'x' or 'y'"),
    (lambda s: s._mirror("xy"), ValueError, "orientation must be 'x' or 'y'"),
    (lambda s: s._mirror("z"), ValueError, "orientation must be 'x' or 'y'"),
    (lambda s: s._mirrored("Z"), ValueError, "orientation must be 'x' or 'y'"),
    (lambda s: s._rectangle_select(1, 1, 0, 1), ValueError, "Line range out of bounds for nlines=2"),
    (lambda s: s._rectangle_select_ip(0, 3, 0, 1), ValueError, "Line range out of bounds for nlines=2"),
    (lambda s: s._rectangle_select(0, 1, -1, 1), ValueError, "Column range out of bounds for cols=3"),
    (lambda s: s._time_range_select(500, 100), ValueError, "Invalid time range [500.000000, 100.000000] ns"),
    (lambda s: s._time_range_select_ip(80.0, 90.0), ValueError, "Invalid time range [80.000000, 90.000000] ns"),
    (lambda s: s._zgate_ip(0.5, 0), ValueError, "Length must be a positive integer."),
    (lambda s: s._zgate_copy(0.5, 9), ValueError, "Zgate length cannot be greater than scan length."),
    (lambda s: s._zgate_ip(1.5, 4), ValueError, "Threshold must be between 0.0 and 1.0."),
    (lambda s: s._zgate_copy(float("nan"), 4), ValueError, "Threshold must be between 0.0 and 1.0."),
    (lambda s: s._compute_stft(4, 4), ValueError, "stft: invalid nperseg/noverlap"),
    (lambda s: s.psd(9, 2), ValueError, "welch_psd: nperseg cannot be greater than the length of the signals."),
    (lambda s: s._downsample(-1), TypeError, None),
    (lambda s: s._downsampled(2.0), TypeError, None),
    (lambda s: s._rotate(2 ** 31), TypeError, None),
    (lambda s: s._rotated(90.0), TypeError, None),
    (lambda s: s._zgate_ip(), TypeError, None),
    (lambda s: s._zgate_copy(0.2, 4.0), TypeError, None),
    (lambda s: s._compute_stft(-1), TypeError, None),
    (lambda s: s.psd(8, -1), TypeError, None),
    (lambda s: s.power_spectrogram(nperseg=-4), TypeError, None),
    (lambda s: s.image(), TypeError, None),
    (lambda s: s._mirror(), TypeError, None),
    (lambda s: s._rectangle_select(0, 1, 0), TypeError, None),
    (lambda s: s._rectangle_select_ip(0, 1, 0, 1.0), TypeError, None),
    (lambda s: s._time_range_select(0.0), TypeError, None),
]


@pytest.mark.parametrize("call, exc, message", ERRORS)
def test_failures_leave_the_scan_unchanged(call, exc, message):
    s = make_scan(random_data(6, 8), grid_fields(2, 3), labels=[0, 1, 2, 0, 1, 2], names=NAMES,
                  starts=[0, 1, 2, 3, 4, 5])
    before = snapshot(s)
    with pytest.raises(exc) as info:
        call(s)
    if message is not None:
        assert str(info.value) == message
    assert_same(snapshot(s), before)


@pytest.mark.parametrize("call", [lambda s: s.image("MAX"), lambda s: s._downsample(2, "Mean"),
                                  lambda s: s._mirror("xy"), lambda s: s._mirrored("")])
def test_bad_strings_are_rejected_before_loading(call, tmp_path):
    path = str(tmp_path / "lazy.h5zeb")
    grid_scan(nlines=2, cols=3, scanlen=8).to_h5zeb(path)
    lazy = ZEBScan(path, mmap=True)
    with pytest.raises(ValueError):
        call(lazy)
    assert not lazy.loaded


# ---- member order ----


def test_members_are_registered_in_order():
    names = list(vars(ZEBScan))
    order = ["header_hash", "image", "normalized_data", "set_labels", "_downsample", "_downsampled", "_rotate",
             "_rotated", "_mirror", "_mirrored", "_rectangle_select", "_rectangle_select_ip",
             "_time_range_select", "_time_range_select_ip", "_zgate_copy", "_zgate_ip", "_compute_stft", "psd",
             "power_spectrogram", "to_h5zeb"]
    positions = [names.index(n) for n in order]
    assert positions == sorted(positions)
