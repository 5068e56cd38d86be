import sys

import numpy as np
import pytest
import scipy.stats

import _tarvik
from _tarvik import utils as ut


RNG = np.random.default_rng(1106)


def matrix(rows=5, cols=40):
    return RNG.standard_normal((rows, cols)).astype(np.float32)


def spectra(rows=5, cols=33):
    p = RNG.random((rows, cols)).astype(np.float32)
    p[1] = 0.0  # a silent row
    return p


def axis(cols=33):
    return np.linspace(0.0, 5e6, cols).astype(np.float32)


def ref_entropy(p, base):
    out = np.zeros(len(p))
    for i, row in enumerate(p.astype(np.float64)):
        if row.sum() != 0:
            out[i] = scipy.stats.entropy(row, base=base)
    return out


def ref_flatness(p):
    p = p.astype(np.float64)
    mean = p.mean(axis=1)
    geo = np.exp(np.log(p + 1e-10).mean(axis=1))
    return np.where(mean == 0, 0.0, geo / np.where(mean == 0, 1, mean))


def ref_centroid(f, p):
    total = p.astype(np.float64).sum(axis=1)
    w = (f * p).astype(np.float64).sum(axis=1)
    return np.where(total == 0, 0.0, w / np.where(total == 0, 1, total))


def ref_energy_ratio(f, p, critical):
    p = p.astype(np.float64)
    below = p[:, f < critical].sum(axis=1)
    above = p[:, f >= critical].sum(axis=1)
    return np.where(below == 0, 0.0, above / np.where(below == 0, 1, below))


# (name, call on a fresh input, reference); inputs are the arrays returned by make.
ROW_CASES = [
    ("kurt", matrix, lambda x: ut.kurt(x), lambda x: scipy.stats.kurtosis(x.astype(np.float64), axis=1, fisher=False)),
    ("kurt keyword", matrix, lambda x: ut.kurt(data=x),
     lambda x: scipy.stats.kurtosis(x.astype(np.float64), axis=1, fisher=False)),
    ("spectral_entropy default", spectra, lambda p: ut.spectral_entropy(p), lambda p: ref_entropy(p, 2)),
    ("spectral_entropy base e", spectra, lambda p: ut.spectral_entropy(psd=p, base=np.e),
     lambda p: ref_entropy(p, np.e)),
    ("spectral_flatness", spectra, lambda p: ut.spectral_flatness(p), ref_flatness),
    ("spectral_centroid", spectra, lambda p: ut.spectral_centroid(axis(), p), lambda p: ref_centroid(axis(), p)),
    ("spectral_energy_ratio", spectra, lambda p: ut.spectral_energy_ratio(axis(), p, 2e6),
     lambda p: ref_energy_ratio(axis(), p, 2e6)),
    ("spectral_energy_ratio keywords", spectra,
     lambda p: ut.spectral_energy_ratio(freqs=axis(), psd=p, critical_freq=2e6),
     lambda p: ref_energy_ratio(axis(), p, 2e6)),
]


@pytest.mark.parametrize("name,make,call,ref", ROW_CASES, ids=[c[0] for c in ROW_CASES])
def test_row_features_match_references(name, make, call, ref):
    x = make()
    before = x.copy()
    out = call(x)
    np.testing.assert_array_equal(x, before)
    assert out.dtype == np.float64 and out.shape == (x.shape[0],) and out.flags.writeable
    np.testing.assert_allclose(out, ref(before), rtol=1e-6, atol=1e-12)


@pytest.mark.parametrize("name,make,call,ref", ROW_CASES, ids=[c[0] for c in ROW_CASES])
def test_row_features_convert_other_dtypes_and_layouts(name, make, call, ref):
    x = make()
    expected = call(x)
    for other in (x.astype(np.float64), np.asfortranarray(x)):
        np.testing.assert_array_equal(call(other), expected)


# Real-valued arrays in the forms numpy users get them (big-endian from h5py, longdouble, integers, bool).
ARRAY_FORMS = [
    (">f4", lambda a: a.astype(">f4")),
    (">f8", lambda a: a.astype(">f8")),
    ("longdouble", lambda a: a.astype(np.longdouble)),
    (">i4", lambda a: (a * 10).astype(">i4")),
    ("bool", lambda a: a > 0.5),
    (">f8 reversed", lambda a: a.astype(">f8")[::-1]),
]
FORM_PARAMS = pytest.mark.parametrize("form", [f[1] for f in ARRAY_FORMS], ids=[f[0] for f in ARRAY_FORMS])


def as_float32(a):
    return np.ascontiguousarray(a, dtype=np.float32)


@FORM_PARAMS
@pytest.mark.parametrize("name,make,call,ref", ROW_CASES, ids=[c[0] for c in ROW_CASES])
def test_row_features_convert_real_arrays_of_any_dtype_and_byte_order(name, make, call, ref, form):
    other = form(make())
    other.flags.writeable = False
    np.testing.assert_array_equal(call(other), call(as_float32(other)))


@FORM_PARAMS
def test_one_dimensional_inputs_convert_real_arrays_of_any_dtype_and_byte_order(form):
    f, p, x = form(axis()), form(spectra()), form(RNG.standard_normal(33))
    for got, want in ((ut.spectral_centroid(f, p), ut.spectral_centroid(as_float32(f), as_float32(p))),
                      (ut.spectral_energy_ratio(f, p, 2e6),
                       ut.spectral_energy_ratio(as_float32(f), as_float32(p), 2e6))):
        np.testing.assert_array_equal(got, want)
    for got, want in zip(ut.fft_spec(x, d=0.5), ut.fft_spec(as_float32(x), d=0.5)):
        np.testing.assert_array_equal(got, want)


def test_known_values():
    np.testing.assert_allclose(ut.kurt(np.array([[1, 2, 3, 4]], np.float32)), [1.64])
    assert np.isnan(ut.kurt(np.ones((1, 4), np.float32))[0])
    assert ut.kurt(np.zeros((0, 4), np.float32)).shape == (0,)
    np.testing.assert_allclose(ut.spectral_entropy(np.array([[1, 1, 1, 1], [1, 0, 0, 0]], np.float32)), [2, 0])
    f = np.array([0, 1, 2, 3], np.float32)
    p = np.ones((1, 4), np.float32)
    np.testing.assert_allclose(ut.spectral_centroid(f, p), [1.5])
    for critical, ratio in ((2, 1), (0, 0), (10, 0), (1.5, 1)):
        np.testing.assert_allclose(ut.spectral_energy_ratio(f, p, critical), [ratio])


@pytest.mark.parametrize("tzero,delta_t,num", [(0.0, 1.0, 3), (5.0, 2.0, 1), (5.0, 2.0, 0), (-1.5e3, 7.25, 1001)])
def test_time_index_matches_linspace(tzero, delta_t, num):
    t = ut.time_index(tzero, delta_t, num)
    assert t.dtype == np.float64 and t.shape == (num,)
    np.testing.assert_allclose(t, np.linspace(tzero, tzero + delta_t, num), rtol=1e-12, atol=1e-12)


def test_time_index_keywords_and_int_floats():
    np.testing.assert_array_equal(ut.time_index(tzero=0, delta_t=1, num=3), [0.0, 0.5, 1.0])


@pytest.mark.parametrize("n", [1, 4, 5, 64, 101])
def test_fft_spec_matches_numpy(n):
    x = RNG.standard_normal(n).astype(np.float32)
    before = x.copy()
    result = ut.fft_spec(x, d=0.25)
    np.testing.assert_array_equal(x, before)
    assert isinstance(result, tuple) and len(result) == 2
    magnitude, freqs = result
    assert magnitude.dtype == freqs.dtype == np.float64
    assert magnitude.shape == freqs.shape == (n // 2 + 1,)
    np.testing.assert_allclose(magnitude, np.abs(np.fft.rfft(x.astype(np.float64))), rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(freqs, np.fft.rfftfreq(n, 0.25), rtol=1e-12)


def test_fft_spec_default_spacing_and_converted_input():
    magnitude, freqs = ut.fft_spec(np.ones(4, np.float32))
    np.testing.assert_array_equal(magnitude, [4, 0, 0])
    np.testing.assert_array_equal(freqs, [0, 0.25, 0.5])
    m2, f2 = ut.fft_spec(np.ones(8, np.float64)[::2])
    np.testing.assert_array_equal(m2, magnitude)
    np.testing.assert_array_equal(f2, freqs)


def test_one_dimensional_inputs_are_left_alone():
    f = axis()
    before = f.copy()
    ut.spectral_centroid(f, spectra())
    ut.spectral_energy_ratio(f, spectra(), 1e6)
    np.testing.assert_array_equal(f, before)


@pytest.mark.parametrize("call,message", [
    (lambda: ut.spectral_centroid(np.zeros(3, np.float32), np.ones((2, 4), np.float32)),
     "spectral_centroid: freqs/psd length mismatch"),
    (lambda: ut.spectral_energy_ratio(np.zeros(5, np.float32), np.ones((2, 4), np.float32), 1.0),
     "spectral_energy_ratio: freqs/psd length mismatch"),
])
def test_length_mismatch_is_value_error(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


P = np.ones((2, 4), np.float32)
F = np.arange(4, dtype=np.float32)


@pytest.mark.parametrize("call", [
    lambda: ut.kurt(np.zeros(4, np.float32)),
    lambda: ut.kurt(None),
    lambda: ut.spectral_entropy(P, base="2"),
    lambda: ut.spectral_flatness(P[None]),
    lambda: ut.spectral_centroid(P, P),
    lambda: ut.spectral_centroid(F, F),
    lambda: ut.spectral_energy_ratio(F, P),
    lambda: ut.fft_spec(P),
    lambda: ut.fft_spec(None),
    lambda: ut.time_index(0.0, 1.0, -1),
    lambda: ut.time_index(0.0, 1.0, 3.0),
    lambda: ut.kurt(P.astype(np.complex128)),
    lambda: ut.kurt(P.astype(object)),
    lambda: ut.spectral_flatness(P.astype("U3")),
    lambda: ut.spectral_entropy(P.astype(">f4")[None]),
    lambda: ut.fft_spec(F.astype(">c8")),
    lambda: ut.fft_spec(F.astype(">f8")[None]),
    lambda: ut.spectral_centroid(F.astype(object), P),
    lambda: ut.spectral_centroid(F.astype("datetime64[s]"), P),
])
def test_unconvertible_arguments_are_type_errors(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


def test_submodule_surface():
    public = {n for n in dir(ut) if not n.startswith("_")}
    assert public == {"kurt", "time_index", "fft_spec", "spectral_entropy", "spectral_flatness", "spectral_centroid",
                      "spectral_energy_ratio"}
    assert ut.__name__ == "_tarvik.utils"
    assert ut.__doc__ == "Utility functions for signal analysis."
    assert sys.modules["_tarvik.utils"] is ut
    import _tarvik.utils as again
    assert again is ut is _tarvik.utils
