"""Savitzky-Golay smoothing in exact integer arithmetic, the oracle of the
high-order tests (scipy's own fit on powers of the positions loses its digits
there) and of the generated C++ reference data.

The least-squares polynomial of degree p on the window positions 0 .. w-1 is
the projection onto the discrete Chebyshev (Gram) polynomials t_0 .. t_p of the
window, which take integer values there:

    t_0 = 1,  t_1 = 2x - w + 1,
    (k + 1) t_{k+1} = (2k + 1)(2x - w + 1) t_k - k (w^2 - k^2) t_{k-1}.

With the float samples scaled to integers, every sum is an exact integer; the
only rounding is a floor division of each projection coefficient into a fixed
point with FRACTION_BITS bits below the sample scale (the coefficient's own
magnitude added, so no term loses bits), which leaves each value within
2 (p + 1) units of 2^-FRACTION_BITS of the sample scale: exact for any float
comparison.
"""
from functools import lru_cache

import numpy as np

FRACTION_BITS = 256


@lru_cache(maxsize=None)
def gram(w, p):
    """t[k][x] for k = 0 .. p and x = 0 .. w-1, and the squared norms."""
    t = [[1] * w]
    if p >= 1:
        t.append([2 * x - w + 1 for x in range(w)])
    for k in range(1, p):
        a, b = 2 * k + 1, k * (w * w - k * k)
        nxt = []
        for x in range(w):
            q, r = divmod(a * (2 * x - w + 1) * t[k][x] - b * t[k - 1][x], k + 1)
            assert r == 0
            nxt.append(q)
        t.append(nxt)
    norms = [sum(v * v for v in tk) for tk in t]
    return tuple(map(tuple, t)), tuple(norms)


def _fixed_weights(t, norms, xs, at):
    """2^FRACTION_BITS times the fit to the integers xs at the positions at."""
    out = [0] * len(at)
    for tk, nk in zip(t, norms):
        bk = max(abs(v) for v in tk).bit_length()
        ck = (sum(a * b for a, b in zip(tk, xs)) << (FRACTION_BITS + bk)) // nk
        for j, i in enumerate(at):
            out[j] += (tk[i] * ck) >> bk
    return out


def coeffs(w, p):
    """The smoothing weights of the centre sample w // 2 in convolution order
    (element j weighs window sample w - 1 - j), as floats."""
    t, norms = gram(w, p)
    half = w // 2
    unit = [1 if i == half else 0 for i in range(w)]
    # The projection is symmetric: the weights of the centre are the fit to
    # the unit vector at the centre, evaluated at every position.
    h = _fixed_weights(t, norms, unit, list(range(w)))
    # A weight within the truncation bound of zero is zero to any float
    # precision (exact zeros stay zeros).
    bound = 2 * (p + 1)
    return [(v if abs(v) > bound else 0) / (1 << FRACTION_BITS) for v in reversed(h)]


def savgol(x, w, p):
    """Savitzky-Golay with 'interp' edges of the float32 signal x, in float64:
    the interior sample i is the fit to x[i - w//2 : i - w//2 + w] at w//2, the
    first and last w//2 samples the fits to the first and last w samples."""
    x = np.asarray(x, np.float32).astype(np.float64)
    n, half = len(x), w // 2
    ratios = [v.as_integer_ratio() for v in x]
    e = max(d.bit_length() - 1 for _, d in ratios)
    xi = [num << (e - (d.bit_length() - 1)) for num, d in ratios]
    t, norms = gram(w, p)
    unit = [1 if i == half else 0 for i in range(w)]
    centre = _fixed_weights(t, norms, unit, list(range(w)))
    denom = 1 << (FRACTION_BITS + e)
    y = np.empty(n)
    for i in range(half, n - half):
        y[i] = sum(a * b for a, b in zip(centre, xi[i - half:i - half + w])) / denom
    if half:
        y[:half] = [v / denom for v in _fixed_weights(t, norms, xi[:w], list(range(half)))]
        y[n - half:] = [v / denom for v in _fixed_weights(t, norms, xi[n - w:], list(range(w - half, w)))]
    return y
