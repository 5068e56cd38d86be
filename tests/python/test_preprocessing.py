import sys

import numpy as np
import pytest
import scipy.ndimage
import scipy.signal

import _tarvik
import savgol_exact
from _tarvik import preprocessing as pp


RNG = np.random.default_rng(106)


def signals(rows=6, cols=64):
    return RNG.standard_normal((rows, cols)).astype(np.float32)


# ---- independent references -------------------------------------------------------

def ref_moving_average(x, window):
    half = (window - 1) // 2
    taps = np.full(window, 1.0 / window)
    out = [np.convolve(row.astype(np.float64), taps, mode="full")[window - 1 - half:window - 1 - half + x.shape[1]]
           for row in x]
    return np.array(out)


def ref_uniform_filter(x, window):
    # scipy's box filter with zero padding; an even window takes its extra sample on the right.
    return scipy.ndimage.uniform_filter1d(x.astype(np.float64), window, axis=1, mode="constant", cval=0.0,
                                          origin=0 if window % 2 else -1)


def ref_medfilt(x, kernel):
    # Mirrored ends without repeating the end sample; NaN sorts after every number.
    half = kernel // 2
    padded = np.pad(x, ((0, 0), (half, half)), mode="reflect")
    windows = np.lib.stride_tricks.sliding_window_view(padded, kernel, axis=1)
    return np.sort(windows, axis=-1)[..., half]


def ref_normalize(x, mode):
    x = x.astype(np.float64)
    if mode == "zscore":
        s = x.std(axis=1, keepdims=True)
        return (x - x.mean(axis=1, keepdims=True)) / np.where(s == 0, 1, s)
    if mode == "minmax":
        lo, hi = x.min(axis=1, keepdims=True), x.max(axis=1, keepdims=True)
        return (x - lo) / np.where(hi == lo, 1, hi - lo)
    m = np.abs(x).max(axis=1, keepdims=True)
    return x / np.where(m == 0, 1, m)


FS = 1e8

# (name, call, reference, tolerance); every call uses the float32 C-contiguous input x.
CASES = [
    ("lp", lambda x: pp.lp(x, 1e7, FS),
     lambda x: scipy.signal.lfilter(*scipy.signal.butter(3, 1e7 / (FS / 2)), x.astype(np.float64), axis=1), 1e-5),
    ("bp", lambda x: pp.bp(x, 5e6, 2e7, FS),
     lambda x: scipy.signal.lfilter(*scipy.signal.butter(3, [5e6 / (FS / 2), 2e7 / (FS / 2)], btype="band"),
                                    x.astype(np.float64), axis=1), 1e-5),
    ("normalize default", lambda x: pp.normalize(x), lambda x: ref_normalize(x, "minmax"), 1e-6),
    ("normalize zscore", lambda x: pp.normalize(x, "zscore"), lambda x: ref_normalize(x, "zscore"), 1e-5),
    ("normalize max", lambda x: pp.normalize(x, mode="max"), lambda x: ref_normalize(x, "max"), 1e-6),
    ("savgol default", lambda x: pp.savgol(x),
     lambda x: scipy.signal.savgol_filter(x.astype(np.float64), 5, 2, axis=1, mode="interp"), 1e-5),
    ("savgol 11 3", lambda x: pp.savgol(x, window_length=11, polyorder=3),
     lambda x: scipy.signal.savgol_filter(x.astype(np.float64), 11, 3, axis=1, mode="interp"), 1e-5),
    ("medfilt default", lambda x: pp.medfilt(x),
     lambda x: scipy.ndimage.median_filter(x, size=(1, 3), mode="mirror"), 0),
    ("medfilt 7", lambda x: pp.medfilt(x, kernel_size=7),
     lambda x: scipy.ndimage.median_filter(x, size=(1, 7), mode="mirror"), 0),
    ("gate default", lambda x: pp.gate(x), lambda x: x, 0),
    ("gate 2 5", lambda x: pp.gate(x, 2, 5), lambda x: x[:, 2:5], 0),
    ("gate start only", lambda x: pp.gate(x, start=10), lambda x: x[:, 10:], 0),
    ("detrend", lambda x: pp.detrend(x),
     lambda x: scipy.signal.detrend(x.astype(np.float64), axis=1, type="linear"), 1e-5),
    ("envelope", lambda x: pp.envelope(x), lambda x: np.abs(scipy.signal.hilbert(x.astype(np.float64), axis=1)), 1e-5),
    ("moving_average default", lambda x: pp.moving_average(x), lambda x: ref_moving_average(x, 5), 1e-6),
    ("moving_average even", lambda x: pp.moving_average(data=x, window=4), lambda x: ref_moving_average(x, 4), 1e-6),
    ("moving_average 51", lambda x: pp.moving_average(x, 51), lambda x: ref_uniform_filter(x, 51), 1e-6),
    ("moving_average 50", lambda x: pp.moving_average(x, 50), lambda x: ref_uniform_filter(x, 50), 1e-6),
    ("moving_average 5 uniform", lambda x: pp.moving_average(x, 5), lambda x: ref_uniform_filter(x, 5), 1e-6),
    ("medfilt 21", lambda x: pp.medfilt(x, kernel_size=21),
     lambda x: scipy.ndimage.median_filter(x, size=(1, 21), mode="mirror"), 0),
]


@pytest.mark.parametrize("name,call,ref,tol", CASES, ids=[c[0] for c in CASES])
def test_results_match_references_and_leave_input_alone(name, call, ref, tol):
    x = signals()
    before = x.copy()
    out = call(x)
    np.testing.assert_array_equal(x, before)
    assert out.dtype == np.float32 and out.flags.c_contiguous and out.flags.writeable
    assert not np.shares_memory(out, x)
    expected = ref(before)
    assert out.shape == expected.shape
    np.testing.assert_allclose(out, expected, rtol=tol, atol=tol)


@pytest.mark.parametrize("name,call,ref,tol", CASES, ids=[c[0] for c in CASES])
def test_other_dtypes_and_layouts_are_converted(name, call, ref, tol):
    x = signals()
    expected = call(x)
    for other in (x.astype(np.float64), np.asfortranarray(x), np.repeat(x, 2, axis=1)[:, ::2]):
        before = other.copy()
        np.testing.assert_array_equal(call(other), expected)
        np.testing.assert_array_equal(other, before)


# Real-valued arrays as numpy users get them: h5py returns big-endian arrays for files written on such
# machines, longdouble and integer data, bool masks, views in any layout.
ARRAY_FORMS = [
    (">f4", lambda x: x.astype(">f4")),
    (">f8", lambda x: x.astype(">f8")),
    ("longdouble", lambda x: x.astype(np.longdouble)),
    ("float16", lambda x: x.astype(np.float16)),
    (">i2", lambda x: (x * 1000).astype(">i2")),
    ("uint8", lambda x: (np.abs(x) * 50).astype(np.uint8)),
    ("bool", lambda x: x > 0),
    (">f4 Fortran", lambda x: np.asfortranarray(x.astype(">f4"))),
    (">f8 strided", lambda x: np.repeat(x.astype(">f8"), 2, axis=1)[:, ::2]),
    (">f8 reversed", lambda x: x.astype(">f8")[::-1, ::-1]),
]


@pytest.mark.parametrize("form", [f[1] for f in ARRAY_FORMS], ids=[f[0] for f in ARRAY_FORMS])
@pytest.mark.parametrize("name,call,ref,tol", CASES, ids=[c[0] for c in CASES])
def test_real_arrays_of_any_dtype_and_byte_order_are_converted(name, call, ref, tol, form):
    other = form(signals())
    other.flags.writeable = False  # as memory-mapped and h5py-read arrays may be
    before = other.copy()
    np.testing.assert_array_equal(call(other), call(np.ascontiguousarray(other, dtype=np.float32)))
    np.testing.assert_array_equal(other, before)
    assert other.dtype == before.dtype


def test_native_input_is_read_in_place_and_converted_copies_are_released():
    tracemalloc = pytest.importorskip("tracemalloc")
    x = signals(512, 2048)  # 4 MiB; the result of gate(x, 0, 1) is 2 KiB
    for data, copied in ((x, False), (x.astype(">f4"), True), (x.astype(np.float64), True)):
        tracemalloc.start()
        try:
            out = pp.gate(data, 0, 1)
            current, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        np.testing.assert_array_equal(out, x[:, :1])
        assert (peak >= x.nbytes) == copied
        assert current < x.nbytes // 8  # nothing of a converted copy outlives the call


# Odd and even windows up to 1001 with orders far beyond where scipy's own fit
# (on powers of the positions) keeps its digits; the reference is exact.
SAVGOL_EXACT = [(41, 24), (41, 32), (64, 50), (101, 40), (101, 60), (200, 150), (1001, 60), (1001, 200)]


def savgol_rows(cols):
    """Noise, and a slow wave far from zero: errors count against each row's scale."""
    t = np.arange(cols)
    return np.stack([RNG.standard_normal(cols),
                     300.0 + 40.0 * np.sin(2 * np.pi * t / 700.0) + RNG.standard_normal(cols)]).astype(np.float32)


@pytest.mark.parametrize("window,polyorder", SAVGOL_EXACT)
def test_savgol_high_orders_match_exact_least_squares(window, polyorder):
    x = savgol_rows(window + 30)
    out = pp.savgol(x, window, polyorder)
    for row, got in zip(x, out):
        want = savgol_exact.savgol(row, window, polyorder)
        assert np.max(np.abs(got - want)) <= 3e-7 * np.max(np.abs(row))


@pytest.mark.parametrize("window", [2, 41, 64, 101, 1001])
def test_savgol_of_order_window_minus_one_returns_the_input(window):
    x = savgol_rows(window + 30)
    np.testing.assert_allclose(pp.savgol(x, window, window - 1), x, rtol=0,
                               atol=3e-7 * np.max(np.abs(x)))


def test_read_only_input_is_accepted():
    x = signals()
    x.flags.writeable = False
    np.testing.assert_array_equal(pp.gate(x), x)


def test_lp_large_cutoff_leaves_input_unchanged():
    x = signals(3, 100)
    before = x.copy()
    out = pp.lp(x, 1e6, 1e8)
    np.testing.assert_array_equal(x, before)
    assert out.dtype == np.float32 and out.shape == x.shape


# (name, call, positional and keyword arguments of scipy's butter, whether its
# (b, a) form is sound there). At fs = 1e8 the transfer-function form is 68% off
# for 5e4-1e5 Hz, 4e-4 off for 1e6-1.01e6 Hz and diverges for 1e4-2e4 Hz; the
# sections are right everywhere.
BUTTER_CASES = [
    ("lp 1e3", lambda x: pp.lp(x, 1e3, FS), (1e3 / (FS / 2),), {}, True),
    ("lp 1e4", lambda x: pp.lp(x, 1e4, FS), (1e4 / (FS / 2),), {}, True),
    ("lp 5e6", lambda x: pp.lp(x, 5e6, FS), (5e6 / (FS / 2),), {}, True),
    ("lp 4.9e7", lambda x: pp.lp(x, 4.9e7, FS), (4.9e7 / (FS / 2),), {}, True),
    ("lp fs/4", lambda x: pp.lp(x, 25.0, 100.0), (0.5,), {}, True),
    ("bp 2e6-8e6", lambda x: pp.bp(x, 2e6, 8e6, FS), ([0.04, 0.16],), {"btype": "band"}, True),
    ("bp 1e5-4e7 (real poles)", lambda x: pp.bp(x, 1e5, 4e7, FS), ([0.002, 0.8],), {"btype": "band"}, True),
    ("bp 1e3-1e7", lambda x: pp.bp(x, 1e3, 1e7, FS), ([2e-5, 0.2],), {"btype": "band"}, True),
    ("bp 5e4-1e5", lambda x: pp.bp(x, 5e4, 1e5, FS), ([1e-3, 2e-3],), {"btype": "band"}, False),
    ("bp 1e6-1.01e6", lambda x: pp.bp(x, 1e6, 1.01e6, FS), ([0.02, 0.0202],), {"btype": "band"}, False),
    ("bp 1e4-2e4", lambda x: pp.bp(x, 1e4, 2e4, FS), ([2e-4, 4e-4],), {"btype": "band"}, False),
    ("bp 4.99e7-4.9999e7", lambda x: pp.bp(x, 4.99e7, 4.9999e7, FS), ([0.998, 0.99998],), {"btype": "band"},
     False),
]


@pytest.mark.parametrize("name,call,args,kwargs,ba_sound", BUTTER_CASES, ids=[c[0] for c in BUTTER_CASES])
def test_filters_match_the_sections_of_scipy(name, call, args, kwargs, ba_sound):
    x = signals(3, 4096)
    xd = x.astype(np.float64)
    want = scipy.signal.sosfilt(scipy.signal.butter(3, *args, output="sos", **kwargs), xd, axis=1)
    out = call(x)
    scale = np.abs(want).max()
    np.testing.assert_allclose(out, want, rtol=0, atol=1e-6 * scale)
    b, a = scipy.signal.butter(3, *args, **kwargs)
    ba = scipy.signal.lfilter(b, a, xd, axis=1)
    if ba_sound:  # the results of the transfer-function form, where it holds
        np.testing.assert_allclose(out, ba, rtol=0, atol=1e-6 * scale)
    else:  # the fault the sections mend is real at this length
        assert np.abs(ba - want).max() > 1e-4 * scale


def test_results_are_independent_of_each_other():
    x = signals()
    a = pp.gate(x)
    b = pp.gate(x)
    a[0, 0] = 1234.0
    assert b[0, 0] == x[0, 0]


def test_small_known_values():
    np.testing.assert_allclose(pp.normalize(np.array([[1, 2, 3]], np.float32), "zscore"),
                               [[-1.2247449, 0, 1.2247449]], rtol=1e-6)
    np.testing.assert_array_equal(pp.normalize(np.array([[-4, 2], [100, 1]], np.float32), "max"),
                                  np.array([[-1, 0.5], [1, 0.01]], np.float32))
    np.testing.assert_array_equal(pp.moving_average(np.array([[3, 3, 3]], np.float32), 3), [[2, 3, 2]])
    np.testing.assert_array_equal(pp.moving_average(np.array([[2, 4]], np.float32), 2), [[3, 2]])
    np.testing.assert_array_equal(pp.moving_average(np.ones((2, 4), np.float32), 0), np.zeros((2, 4)))
    np.testing.assert_allclose(pp.detrend(np.array([[1, 3, 5, 7]], np.float32)), [[0, 0, 0, 0]], atol=1e-6)
    assert pp.gate(signals(2, 10), 2, 5).shape == (2, 3)


def test_moving_average_forgets_a_huge_sample_once_it_leaves_the_window():
    # A running sum keeps the rounding error of adding 1e30 to small values;
    # windows past the spike must still come out as their own sums.
    x = RNG.standard_normal((3, 400)).astype(np.float32)
    x[0, 20] = 1e30
    x[1, 100] = -3e35
    x[2, 7] = 1e-30
    for window in (5, 50, 51):
        np.testing.assert_allclose(pp.moving_average(x, window), ref_moving_average(x, window), rtol=1e-6, atol=1e-6)


def test_moving_average_matches_exact_means_of_samples_spanning_forty_decades():
    # Exact rational window means as the reference: with samples from 1e-20 to
    # 1e20 side by side, a running sum (even a compensated one) carries the
    # roundings of the huge samples into the windows of the tiny ones.
    from fractions import Fraction

    rng = np.random.default_rng(40)
    x = (rng.standard_normal((3, 200)) * 10.0 ** rng.integers(-20, 21, (3, 200))).astype(np.float32)
    for window in (1, 2, 5, 8, 51):
        got = pp.moving_average(x, window)
        half = (window - 1) // 2
        for r in range(x.shape[0]):
            prefix = [Fraction(0)]
            for v in np.pad(x[r], (half, window)):
                prefix.append(prefix[-1] + Fraction(float(v)))
            want = np.array([float((prefix[i + window] - prefix[i]) / window) for i in range(x.shape[1])])
            np.testing.assert_allclose(got[r], want, rtol=2e-7, atol=0, err_msg=f"window {window}, row {r}")


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_moving_average_non_finite_samples_spoil_only_their_windows(bad):
    x = RNG.standard_normal((2, 300)).astype(np.float32)
    x[0, 150] = bad
    x[1, 0] = bad
    x[1, 299] = -bad
    for window in (4, 5, 51):
        got = pp.moving_average(x, window)
        want = ref_moving_average(x, window)
        np.testing.assert_array_equal(np.isfinite(got), np.isfinite(want))
        finite = np.isfinite(want)
        np.testing.assert_allclose(got[finite], want[finite], rtol=1e-6, atol=1e-6)
        np.testing.assert_array_equal(got[~finite], want[~finite].astype(np.float32))


@pytest.mark.parametrize("kernel", [3, 5, 7, 9, 31])
def test_medfilt_orders_nan_after_every_number(kernel):
    x = RNG.standard_normal((4, 120)).astype(np.float32)
    x[0, 50] = np.nan
    x[1, :3] = np.nan
    x[2, 60:75] = np.nan
    np.testing.assert_array_equal(pp.medfilt(x, kernel), ref_medfilt(x, kernel))


def test_zero_rows_give_empty_results():
    x = np.zeros((0, 8), np.float32)
    for out in (pp.lp(x, 1e6, 1e8), pp.normalize(x), pp.savgol(x), pp.medfilt(x), pp.detrend(x),
                pp.envelope(x), pp.moving_average(x)):
        assert out.dtype == np.float32 and out.shape == (0, 8)
    assert pp.gate(x, 1, 4).shape == (0, 3)


EMPTY = np.zeros((2, 0), np.float32)
X100 = np.zeros((2, 100), np.float32)

ERRORS = [
    (lambda: pp.lp(EMPTY, 1e6, 1e8), "preprocessing: empty signal rows"),
    (lambda: pp.lp(X100, 6e7, 1e8), "butter_lowpass: cutoff must be in (0, fs/2)"),
    (lambda: pp.lp(X100, 0.0, 1e8), "butter_lowpass: cutoff must be in (0, fs/2)"),
    (lambda: pp.lp(X100, 1e307, 1e308), "butter_lowpass: cutoff must be in (0, fs/2)"),
    (lambda: pp.bp(EMPTY, 1e6, 2e6, 1e8), "preprocessing: empty signal rows"),
    (lambda: pp.bp(X100, 2e6, 1e6, 1e8), "butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2"),
    (lambda: pp.bp(X100, 1e306, 1e307, 1e308), "butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2"),
    (lambda: pp.bp(X100, 1e-300, 2e-300, 1.0), "butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2"),
    (lambda: pp.normalize(X100, "MinMax"), "Unknown normalization mode: MinMax"),
    (lambda: pp.normalize(X100, ""), "Unknown normalization mode: "),
    (lambda: pp.savgol(EMPTY), "preprocessing: empty signal rows"),
    (lambda: pp.savgol(X100, 101, 2),
     "If mode is 'interp', window_length must be less than or equal to the size of x."),
    (lambda: pp.savgol(X100, 5, 5), "polyorder must be less than window_length."),
    (lambda: pp.medfilt(X100, 4), "kernel_size must be odd"),
    (lambda: pp.medfilt(EMPTY, 4), "kernel_size must be odd"),
    (lambda: pp.medfilt(EMPTY, 3), "preprocessing: empty signal rows"),
    (lambda: pp.medfilt(X100, 201), "kernel_size must be less than twice the signal length"),
    (lambda: pp.gate(X100, 50, 50), "Invalid gate range [50:50] for signal length 100."),
    (lambda: pp.gate(X100, 90, 110), "Invalid gate range [90:110] for signal length 100."),
    (lambda: pp.gate(X100, 101), "Invalid gate range [101:100] for signal length 100."),
    (lambda: pp.gate(EMPTY), "Invalid gate range [0:0] for signal length 0."),
    (lambda: pp.envelope(EMPTY), "preprocessing: empty signal rows"),
]


@pytest.mark.parametrize("call,message", ERRORS)
def test_core_errors_are_value_errors(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


X = np.zeros((2, 16), np.float32)

BAD_ARGUMENTS = [
    lambda: pp.lp(np.zeros(16, np.float32), 1e6, 1e8),
    lambda: pp.lp(np.zeros((2, 2, 2), np.float32), 1e6, 1e8),
    lambda: pp.lp(None, 1e6, 1e8),
    lambda: pp.lp([[1.0, 2.0]], 1e6, 1e8),
    lambda: pp.lp(X, "1e6", 1e8),
    lambda: pp.normalize(X, 1),
    lambda: pp.savgol(X, -1),
    lambda: pp.savgol(X, 5.0),
    lambda: pp.medfilt(X, kernel_size=-3),
    lambda: pp.gate(X, -1, 4),
    lambda: pp.moving_average(X, window=-1),
    lambda: pp.detrend(data=X),
    lambda: pp.envelope(data=X),
    lambda: pp.detrend(X, 1),
    lambda: pp.normalize(X, mode="max", extra=1),
    lambda: pp.lp(X.astype(np.complex64), 1e6, 1e8),
    lambda: pp.lp(X.astype(">c16"), 1e6, 1e8),
    lambda: pp.gate(X.astype(object)),
    lambda: pp.gate(X.astype("U4")),
    lambda: pp.gate(X.astype("S4")),
    lambda: pp.gate(X.astype("datetime64[ns]")),
    lambda: pp.gate(np.zeros((2, 16), dtype=[("a", "<f4")])),
    lambda: pp.gate(np.zeros(16, ">f4")),
    lambda: pp.gate(np.zeros((2, 2, 4), ">f8")),
    lambda: pp.gate(np.float32(1.0)),
]


@pytest.mark.parametrize("call", BAD_ARGUMENTS)
def test_unconvertible_arguments_are_type_errors(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


def test_int_is_accepted_for_float_parameters():
    x = signals()
    np.testing.assert_array_equal(pp.lp(x, 10_000_000, 100_000_000), pp.lp(x, 1e7, 1e8))


def test_submodule_surface():
    public = {n for n in dir(pp) if not n.startswith("_")}
    assert public == {"lp", "bp", "normalize", "savgol", "medfilt", "gate", "detrend", "envelope", "moving_average"}
    assert pp.__name__ == "_tarvik.preprocessing"
    assert sys.modules["_tarvik.preprocessing"] is pp
    assert pp.__doc__.startswith(
        "Signal preprocessing primitives operating on (n_signals, scanlen) float32 arrays.\n\n")
    assert "float32" in pp.__doc__.split("\n\n")[1]
    import _tarvik.preprocessing as again
    assert again is pp is _tarvik.preprocessing
