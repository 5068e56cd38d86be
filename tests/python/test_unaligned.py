"""float32 arrays that are C-contiguous and native but not float-aligned.

Such an array (np.frombuffer of a buffer at an odd offset, a field of a packed
record) passes every layout check, so nothing but its address tells it apart.
Each routine that takes float32 data must copy it to an aligned buffer before
reading it: in place, every float load from it is undefined behaviour, which
the sanitizer pass of scripts/test.sh (UndefinedBehaviorSanitizer, stopping at
the first report) turns into an abort.  Everywhere the results must be those of
the aligned copy, and the input must stay as it was.
"""
import numpy as np
import pytest

from _tarvik import ZEBDataset
from _tarvik import preprocessing as pp
from _tarvik import utils as ut
from factories import grid_fields, int8_signals, make_scan

RNG = np.random.default_rng(1711)
FS = 1e8


def at_offset(a, offset):
    """A read-only copy of `a` that starts `offset` bytes into a bytes object."""
    a = np.ascontiguousarray(a)
    out = np.frombuffer(bytes(offset) + a.tobytes(), a.dtype, count=a.size, offset=offset).reshape(a.shape)
    assert out.flags.c_contiguous and out.ctypes.data % 4 != 0
    return out


def dataset_matrix(name):
    def call(m, freqs, vec):
        ds = ZEBDataset([make_scan(int8_signals(6, 8, seed=3), grid_fields(2, 3))])
        setattr(ds, name, m)
        return np.array(getattr(ds, name))
    return call


# Every float32 argument of the module, by routine: each call gets a (9, 70) matrix,
# a 70-value frequency axis and a 70-sample signal, all in the form under test.
# 9 rows and 70 columns: rows and columns beyond whole vectors and blocks.
ROUTINES = [
    ("preprocessing.lp", lambda m, f, v: pp.lp(m, 1e7, FS)),
    ("preprocessing.bp", lambda m, f, v: pp.bp(m, 5e6, 2e7, FS)),
    ("preprocessing.normalize", lambda m, f, v: pp.normalize(m, "zscore")),
    ("preprocessing.savgol", lambda m, f, v: pp.savgol(m, 11, 3)),
    ("preprocessing.medfilt", lambda m, f, v: pp.medfilt(m, 7)),
    ("preprocessing.gate", lambda m, f, v: pp.gate(m, 3, 50)),
    ("preprocessing.detrend", lambda m, f, v: pp.detrend(m)),
    ("preprocessing.envelope", lambda m, f, v: pp.envelope(m)),
    ("preprocessing.moving_average", lambda m, f, v: pp.moving_average(m, 9)),
    ("utils.kurt", lambda m, f, v: ut.kurt(m)),
    ("utils.fft_spec", lambda m, f, v: np.stack(ut.fft_spec(v, 0.5))),
    ("utils.spectral_entropy", lambda m, f, v: ut.spectral_entropy(m)),
    ("utils.spectral_flatness", lambda m, f, v: ut.spectral_flatness(m)),
    ("utils.spectral_centroid", lambda m, f, v: ut.spectral_centroid(f, m)),
    ("utils.spectral_energy_ratio", lambda m, f, v: ut.spectral_energy_ratio(f, m, 2e7)),
    ("ZEBDataset.Z", dataset_matrix("Z")),
    ("ZEBDataset.V", dataset_matrix("V")),
]


@pytest.mark.parametrize("offset", [1, 2, 3])
@pytest.mark.parametrize("name,call", ROUTINES, ids=[r[0] for r in ROUTINES])
def test_unaligned_float32_input_is_copied_to_an_aligned_buffer(name, call, offset):
    # Positive values, as power spectra are: the same matrix serves every routine.
    m = RNG.uniform(0.1, 2.0, (9, 70)).astype(np.float32)
    f = np.linspace(0.0, FS / 2, 70).astype(np.float32)
    v = RNG.standard_normal(70).astype(np.float32)
    expected = call(m, f, v)
    forms = [at_offset(a, offset) for a in (m, f, v)]
    before = [a.copy() for a in forms]
    got = call(*forms)
    np.testing.assert_array_equal(got, expected)
    for a, b in zip(forms, before):
        np.testing.assert_array_equal(a, b)


def test_unaligned_empty_inputs_keep_their_shape():
    for shape in ((0, 5), (4, 0), (0, 0)):
        assert pp.detrend(at_offset(np.zeros(shape, np.float32), 1)).shape == shape
    np.testing.assert_array_equal(ut.fft_spec(at_offset(np.full(1, 3.0, np.float32), 1))[0], [3.0])
