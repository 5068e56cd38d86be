#include "tarvik/filters.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <initializer_list>
#include <numeric>
#include <stdexcept>

#include "signal/parallel.hpp"
#include "signal/row_costs.hpp"
#include "signal/simd.hpp"
#include "tarvik/checked.hpp"

namespace tarvik {

namespace {

using cplx = std::complex<double>;

constexpr double pi = 3.141592653589793;
constexpr double pi_3 = 1.0471975511965976;
constexpr double two_pi_3 = 2.0943951023931953;
constexpr double pi_2 = 1.5707963267948966;

// The three poles of the analog third-order Butterworth prototype (unit cutoff).
std::vector<cplx> butter3_prototype() {
    std::vector<cplx> p;
    p.reserve(3);
    for (int k = 0; k < 3; ++k) {
        const double theta = static_cast<double>(k) * pi_3 + two_pi_3;
        p.emplace_back(std::cos(theta), std::sin(theta));
    }
    return p;
}

// Coefficients of prod (z - r), highest power first. Imaginary parts are dropped:
// for conjugate-closed root sets they are rounding noise.
std::vector<double> poly_from_roots(const std::vector<cplx>& roots) {
    std::vector<cplx> c{cplx(1.0, 0.0)};  // indexed by ascending power
    for (const cplx& r : roots) {
        std::vector<cplx> next(c.size() + 1, cplx(0.0, 0.0));
        for (std::size_t i = 0; i < c.size(); ++i) {
            next[i + 1] += c[i];
            next[i] -= c[i] * r;
        }
        c = std::move(next);
    }
    std::vector<double> out(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) out[i] = c[c.size() - 1 - i].real();
    return out;
}

// |prod(z0 - poles) / prod(z0 - zeros)|: the gain that makes |H(z0)| = 1.
double unit_gain_at(cplx z0, const std::vector<cplx>& poles, const std::vector<cplx>& zeros) {
    cplx p(1.0, 0.0), z(1.0, 0.0);
    for (const cplx& v : poles) p *= z0 - v;
    for (const cplx& v : zeros) z *= z0 - v;
    return std::abs(p / z);
}

// A Butterworth design as digital zeros, poles and gain: both the transfer
// function and the cascade of sections are built from it.
struct butter_zpk {
    std::vector<cplx> poles;  // in the order of the analog poles they come from
    std::vector<cplx> zeros;
    double gain = 0.0;
};

// Bilinear transform of scaled analog poles with m zeros at z = +1 and three at
// z = -1, gain normalised so that |H(z0)| = 1.
butter_zpk bilinear_zpk(const std::vector<cplx>& poles, std::size_t m, double scale, double K, cplx z0) {
    butter_zpk d;
    d.poles.reserve(poles.size());
    for (const cplx& p : poles) {
        const cplx s(scale * p.real(), scale * p.imag());
        d.poles.push_back((K + s) / (K - s));
    }
    d.zeros.assign(m, cplx(1.0, 0.0));
    d.zeros.insert(d.zeros.end(), 3, cplx(-1.0, 0.0));
    d.gain = unit_gain_at(z0, d.poles, d.zeros);
    return d;
}

// Parameters that pass the range checks can still overflow inside a design
// (fs + fs for fs near the largest double, a gain of 0/0): such a design would
// filter everything to NaN, so it is refused like a bad parameter.
void require_finite(std::initializer_list<double> values, const char* message) {
    for (double v : values)
        if (!std::isfinite(v)) throw std::invalid_argument(message);
}

void require_finite(const butter_zpk& d, const char* message) {
    require_finite({d.gain}, message);
    for (const cplx& p : d.poles) require_finite({p.real(), p.imag()}, message);
}

filter_coeffs zpk_to_ba(const butter_zpk& d, const char* message) {
    filter_coeffs f;
    f.b = poly_from_roots(d.zeros);
    for (double& v : f.b) v *= d.gain;
    f.a = poly_from_roots(d.poles);
    const double inv = 1.0 / f.a[0];
    for (double& v : f.a) v *= inv;
    for (double& v : f.b) v *= inv;
    for (double v : f.b) require_finite({v}, message);
    for (double v : f.a) require_finite({v}, message);
    return f;
}

// How close a pole lies to the unit circle, where rounding matters most.
double circle_distance(cplx p) { return std::abs(1.0 - std::abs(p)); }

// Sections of a design, given its poles as groups of one real pole or two
// poles closed under conjugation. The sections run from the poles farthest from
// the unit circle to the nearest ones; the nearest poles take the zeros nearest
// to them, and the gain sits in the first section. A group of one pole makes a
// first-order section (b2 = a2 = 0).
std::vector<sos_section> zpk_to_sos(const std::vector<std::vector<cplx>>& groups, std::vector<cplx> zeros, double gain,
                                    const char* message) {
    // Each group with its pole nearest to the circle first.
    std::vector<std::vector<cplx>> g = groups;
    for (auto& poles : g)
        if (poles.size() == 2 && circle_distance(poles[1]) < circle_distance(poles[0])) std::swap(poles[0], poles[1]);
    std::vector<std::size_t> order(g.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t l, std::size_t r) { return circle_distance(g[l][0]) > circle_distance(g[r][0]); });

    std::vector<sos_section> sos(g.size());
    for (std::size_t j = g.size(); j-- > 0;) {
        const std::vector<cplx>& poles = g[order[j]];
        std::vector<cplx> z;
        for (const cplx& p : poles) {
            std::size_t best = 0;
            for (std::size_t i = 1; i < zeros.size(); ++i)
                if (std::abs(zeros[i] - p) < std::abs(zeros[best] - p)) best = i;
            z.push_back(zeros[best]);
            zeros.erase(zeros.begin() + static_cast<std::ptrdiff_t>(best));
        }
        const std::vector<double> b = poly_from_roots(z);
        const std::vector<double> a = poly_from_roots(poles);
        sos_section& s = sos[j];
        s.b0 = b[0];
        s.b1 = b[1];
        s.b2 = b.size() > 2 ? b[2] : 0.0;
        s.a0 = a[0];
        s.a1 = a[1];
        s.a2 = a.size() > 2 ? a[2] : 0.0;
    }
    sos[0].b0 *= gain;
    sos[0].b1 *= gain;
    sos[0].b2 *= gain;
    for (const sos_section& s : sos) require_finite({s.b0, s.b1, s.b2, s.a0, s.a1, s.a2}, message);
    return sos;
}

constexpr const char* lowpass_message = "butter_lowpass: cutoff must be in (0, fs/2)";
constexpr const char* bandpass_message = "butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2";

butter_zpk lowpass_zpk(double cutoff, double fs) {
    // A non-finite rate would pass the range test and give an all-NaN design.
    if (!(cutoff > 0.0) || cutoff >= 0.5 * fs || !std::isfinite(cutoff) || !std::isfinite(fs))
        throw std::invalid_argument(lowpass_message);
    const double K = fs + fs;
    const double wc = std::tan(cutoff * pi / fs) * K;
    butter_zpk d = bilinear_zpk(butter3_prototype(), 0, wc, K, cplx(1.0, 0.0));
    require_finite(d, lowpass_message);
    return d;
}

butter_zpk bandpass_zpk(double lo, double hi, double fs) {
    if (!(lo > 0.0) || !(lo < hi) || hi >= 0.5 * fs || !std::isfinite(lo) || !std::isfinite(hi) || !std::isfinite(fs))
        throw std::invalid_argument(bandpass_message);
    const double K = fs + fs;
    const double wl = K * std::tan(pi * lo / fs);
    const double wh = K * std::tan(pi * hi / fs);
    const double bw = wh - wl;
    const double w0sq = wh * wl;
    const double bw2 = bw * bw;

    std::vector<cplx> poles;
    poles.reserve(6);
    for (const cplx& p : butter3_prototype()) {
        const double u = p.real(), v = p.imag();
        const cplx s((u * u - v * v) * bw2 - 4.0 * w0sq, 2.0 * bw2 * u * v);
        const cplx r = std::sqrt(s);
        const cplx bwp(bw * u, bw * v);
        poles.push_back((bwp + r) * 0.5);
        poles.push_back((bwp - r) * 0.5);
    }
    const double omega0 = 2.0 * std::atan2(std::sqrt(w0sq), K);
    butter_zpk d = bilinear_zpk(poles, 3, 1.0, K, cplx(std::cos(omega0), std::sin(omega0)));
    require_finite(d, bandpass_message);
    return d;
}

}  // namespace

filter_coeffs butter_lowpass(double cutoff, double fs) { return zpk_to_ba(lowpass_zpk(cutoff, fs), lowpass_message); }

filter_coeffs butter_bandpass(double lo, double hi, double fs) {
    return zpk_to_ba(bandpass_zpk(lo, hi, fs), bandpass_message);
}

// The poles come in prototype order. The low-pass has its real pole between a
// conjugate pair; its section takes the real part, the pair takes an exact
// conjugate. Each band-pass prototype pole gives two poles: those of the first
// prototype pole are conjugate to those of the last (each is grouped with its
// exact conjugate), and the two of the real prototype pole are a conjugate pair
// or two real poles, a group either way.
std::vector<sos_section> butter_lowpass_sos(double cutoff, double fs) {
    const butter_zpk d = lowpass_zpk(cutoff, fs);
    return zpk_to_sos({{d.poles[0], std::conj(d.poles[0])}, {cplx(d.poles[1].real(), 0.0)}}, d.zeros, d.gain,
                      lowpass_message);
}

std::vector<sos_section> butter_bandpass_sos(double lo, double hi, double fs) {
    const butter_zpk d = bandpass_zpk(lo, hi, fs);
    return zpk_to_sos(
        {{d.poles[0], std::conj(d.poles[0])}, {d.poles[1], std::conj(d.poles[1])}, {d.poles[2], d.poles[3]}}, d.zeros,
        d.gain, bandpass_message);
}

std::vector<sos_section> cheby1_sos(std::size_t order, double rp, double wn) {
    if (order == 0 || !(wn > 0.0) || wn >= 1.0) throw std::invalid_argument("cheby1_sos: invalid order or wn");
    const double N = static_cast<double>(order);
    const double eps = std::sqrt(std::pow(10.0, rp / 10.0) - 1.0);
    const double mu = std::asinh(1.0 / eps) * (1.0 / N);

    // Analog prototype poles, pre-warped and mapped with sampling rate 2 (Nyquist 1).
    const double W = std::tan(wn * pi / 2.0) * 4.0;
    std::vector<cplx> pd(order);
    for (std::size_t i = 0; i < order; ++i) {
        const double theta = (static_cast<double>(i) * pi + pi_2) * (1.0 / N);
        const cplx p(-std::sinh(mu) * std::sin(theta), std::cosh(mu) * std::cos(theta));
        const cplx s(W * p.real(), W * p.imag());
        pd[i] = (4.0 + s) / (4.0 - s);
    }
    const std::vector<cplx> zd(order, cplx(-1.0, 0.0));
    const double u = unit_gain_at(cplx(1.0, 0.0), pd, zd);
    const double v = std::pow(10.0, -rp / 20.0);

    // Conjugates have equal |Im| and sort next to each other; the stable sort keeps
    // the pairing independent of rounding in the order of equal keys.
    std::vector<std::size_t> idx(order);
    std::iota(idx.begin(), idx.end(), std::size_t{0});
    std::stable_sort(idx.begin(), idx.end(),
                     [&](std::size_t l, std::size_t r) { return std::abs(pd[l].imag()) < std::abs(pd[r].imag()); });

    // For an odd order the pole nearest the real axis (sorted first) is the real
    // pole; it gets a one-pole section at the end and the rest pair up in order.
    const bool odd = order % 2 == 1;
    const std::size_t first = odd ? 1 : 0;
    const std::size_t npairs = order / 2;
    std::vector<sos_section> sos;
    sos.reserve(npairs + (odd ? 1 : 0));
    const std::vector<double> num2 = poly_from_roots({cplx(-1.0, 0.0), cplx(-1.0, 0.0)});
    for (std::size_t j = 0; j < npairs; ++j) {
        const std::vector<double> den = poly_from_roots({pd[idx[first + 2 * j]], pd[idx[first + 2 * j + 1]]});
        sos_section s;
        s.b0 = num2[0];
        s.b1 = num2[1];
        s.b2 = num2[2];
        s.a0 = den[0];
        s.a1 = den[1];
        s.a2 = den[2];
        sos.push_back(s);
    }
    if (odd) {
        sos_section s;
        s.b0 = 1.0;
        s.b1 = 1.0;
        s.b2 = 0.0;
        s.a0 = 1.0;
        s.a1 = -pd[idx[0]].real();
        s.a2 = 0.0;
        sos.push_back(s);
    }
    const double w = u * v;
    sos[0].b0 *= w;
    sos[0].b1 *= w;
    sos[0].b2 *= w;
    return sos;
}

std::vector<double> lfilter(const std::vector<double>& b, const std::vector<double>& a, std::span<const double> x,
                            const std::vector<double>* zi) {
    const std::size_t n = std::max(a.size(), b.size());
    const std::size_t nstate = n == 0 ? 0 : n - 1;
    if (zi != nullptr && zi->size() != nstate) throw std::invalid_argument("lfilter: zi length mismatch");

    // Zero-padded copies, so unequal lengths never index past either vector.
    std::vector<double> bb(n, 0.0), aa(n, 0.0);
    std::copy(b.begin(), b.end(), bb.begin());
    std::copy(a.begin(), a.end(), aa.begin());
    std::vector<double> z = zi != nullptr ? *zi : std::vector<double>(nstate, 0.0);

    std::vector<double> y(x.size());
    if (n == 0) return y;  // an empty numerator filters everything to zero
    const double b0 = bb[0];
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double xi = x[i];
        if (nstate == 0) {
            y[i] = b0 * xi;
            continue;
        }
        const double yi = xi * b0 + z[0];
        y[i] = yi;
        for (std::size_t j = 0; j + 1 < nstate; ++j) z[j] = (xi * bb[j + 1] + z[j + 1]) - aa[j + 1] * yi;
        z[nstate - 1] = xi * bb[n - 1] - yi * aa[n - 1];
    }
    return y;
}

std::vector<double> lfilter(const std::vector<double>& b, const std::vector<double>& a, std::span<const double> x) {
    return lfilter(b, a, x, nullptr);
}

std::vector<double> odd_ext(std::span<const double> x, std::size_t n) {
    const std::size_t L = x.size();
    if (n == 0) return std::vector<double>(x.begin(), x.end());
    if (n >= L) throw std::invalid_argument("odd_ext: n must be less than len(x)");
    std::vector<double> out(L + 2 * n);
    for (std::size_t i = 0; i < n; ++i) out[i] = x[0] * 2.0 - x[n - i];
    std::copy(x.begin(), x.end(), out.begin() + static_cast<std::ptrdiff_t>(n));
    for (std::size_t i = 0; i < n; ++i) out[n + L + i] = x[L - 1] * 2.0 - x[L - 2 - i];
    return out;
}

std::vector<double> solve_linear(const std::vector<double>& A, std::size_t n, const std::vector<double>& rhs) {
    std::size_t nn = 0;
    if (!checked_mul(n, n, nn) || A.size() != nn || rhs.size() != n)
        throw std::invalid_argument("solve_linear: size mismatch");
    if (n == 0) return {};
    std::vector<double> M = A;
    std::vector<double> r = rhs;
    for (std::size_t k = 0; k < n; ++k) {
        if (k + 1 < n) {
            std::size_t p = k;
            double best = std::abs(M[k * n + k]);
            for (std::size_t i = k + 1; i < n; ++i) {
                const double m = std::abs(M[i * n + k]);
                if (m > best) {  // strictly larger: the first of equal maxima wins
                    best = m;
                    p = i;
                }
            }
            if (p != k) {
                std::swap_ranges(M.begin() + static_cast<std::ptrdiff_t>(k * n),
                                 M.begin() + static_cast<std::ptrdiff_t>(k * n + n),
                                 M.begin() + static_cast<std::ptrdiff_t>(p * n));
                std::swap(r[k], r[p]);
            }
        }
        const double piv = M[k * n + k];
        if (piv == 0.0 || std::isnan(piv)) throw std::runtime_error("solve_linear: singular system");
        const double inv = 1.0 / piv;
        for (std::size_t i = k + 1; i < n; ++i) {
            const double f = M[i * n + k] * inv;
            if (f == 0.0 || std::isnan(f)) continue;
            for (std::size_t j = k; j < n; ++j) M[i * n + j] -= M[k * n + j] * f;
            r[i] -= f * r[k];
        }
    }
    std::vector<double> out(n);
    for (std::size_t jj = n; jj-- > 0;) {
        double s = r[jj];
        for (std::size_t m = jj + 1; m < n; ++m) s -= out[m] * M[jj * n + m];
        out[jj] = s / M[jj * n + jj];
    }
    return out;
}

std::vector<double> filtfilt(const std::vector<double>& b, const std::vector<double>& a, std::span<const double> x) {
    const std::size_t n = std::max(a.size(), b.size());
    const std::size_t edge = 3 * n;
    if (edge >= x.size())
        throw std::invalid_argument("filtfilt: input length must be greater than 3*max(len(a), len(b))");
    const std::vector<double> ext = odd_ext(x, edge);

    // Steady state of a unit step: (I - C^T) zi = b'[1:] - b'[0] a'[1:], C the
    // companion matrix of the normalised, zero-padded denominator.
    const std::size_t m = n == 0 ? 0 : n - 1;
    std::vector<double> zi;
    if (m > 0) {
        const double a0 = a.empty() ? 0.0 : a[0];
        const double inv = 1.0 / a0;
        std::vector<double> bp(n, 0.0), ap(n, 0.0);
        for (std::size_t i = 0; i < b.size(); ++i) bp[i] = b[i] * inv;
        for (std::size_t i = 0; i < a.size(); ++i) ap[i] = a[i] * inv;
        std::vector<double> M(m * m, 0.0), rhs(m);
        for (std::size_t i = 0; i < m; ++i) {
            M[i * m + i] = 1.0;
            if (i + 1 < m) M[i * m + i + 1] = -1.0;
            M[i * m] += ap[i + 1];
            rhs[i] = bp[i + 1] - bp[0] * ap[i + 1];
        }
        zi = solve_linear(M, m, rhs);
    }

    std::vector<double> z = zi;
    for (double& v : z) v *= ext[0];
    std::vector<double> y = lfilter(b, a, ext, &z);
    std::reverse(y.begin(), y.end());
    z = zi;
    for (double& v : z) v *= y[0];  // the last forward output
    std::vector<double> y2 = lfilter(b, a, y, &z);
    std::reverse(y2.begin(), y2.end());
    return std::vector<double>(y2.begin() + static_cast<std::ptrdiff_t>(edge),
                               y2.begin() + static_cast<std::ptrdiff_t>(edge + x.size()));
}

std::vector<double> sosfilt(const std::vector<sos_section>& sections, std::span<const double> x, sos_state& state) {
    if (state.size() != sections.size()) throw std::invalid_argument("sosfilt: state length mismatch");
    std::vector<double> y(x.begin(), x.end());
    for (std::size_t s = 0; s < sections.size(); ++s) {
        const sos_section& c = sections[s];
        const double t = 1.0 / c.a0;
        const double b0 = c.b0 * t, b2 = c.b2 * t, a2 = c.a2 * t;
        double z0 = state[s][0], z1 = state[s][1];
        for (double& v : y) {
            const double in = v;
            const double out = in * b0 + z0;
            z0 = (in * c.b1 - out * c.a1) * t + z1;
            z1 = in * b2 - a2 * out;
            v = out;
        }
        state[s] = {z0, z1};
    }
    return y;
}

std::vector<double> decimate(std::span<const double> x, std::size_t q) {
    if (q <= 1) return std::vector<double>(x.begin(), x.end());
    const std::vector<sos_section> sections = cheby1_sos(8, 0.05, 0.8 / static_cast<double>(q));
    const std::size_t nsec = sections.size();
    const std::size_t edge = 6 * nsec + 3;
    const std::size_t L = x.size();
    if (L <= edge) throw std::invalid_argument("decimate: input too short");
    const std::vector<double> ext = odd_ext(x, edge);

    // Steady state of the cascade for a unit step; s carries the DC gain of the
    // sections before the current one.
    sos_state zi(nsec);
    double s = 1.0;
    for (std::size_t i = 0; i < nsec; ++i) {
        const sos_section& c = sections[i];
        const double t = 1.0 / c.a0;
        const double b0 = c.b0 * t, b1 = c.b1 * t, b2 = c.b2 * t, a1 = c.a1 * t, a2 = c.a2 * t;
        const double B0 = b1 - b0 * a1;
        const double B1 = b2 - b0 * a2;
        const double S = (a1 + 1.0) + a2;
        const double u = (B0 + B1) * (1.0 / S);
        zi[i] = {u * s, (B1 - a2 * u) * s};
        s = ((b1 + b0) + b2) * s * (1.0 / S);
    }

    sos_state state = zi;
    for (auto& p : state) {
        p[0] *= ext[0];
        p[1] *= ext[0];
    }
    std::vector<double> y = sosfilt(sections, ext, state);
    std::reverse(y.begin(), y.end());
    state = zi;
    for (auto& p : state) {
        p[0] *= y[0];  // the last forward output
        p[1] *= y[0];
    }
    std::vector<double> y2 = sosfilt(sections, y, state);
    std::reverse(y2.begin(), y2.end());

    // ceil(L / q) without the overflow of (L + q - 1) / q for huge q.
    const std::size_t m = L / q + (L % q != 0 ? 1 : 0);
    std::vector<double> out(m);
    for (std::size_t i = 0; i < m; ++i) out[i] = y2[edge + q * i];
    return out;
}

// ---- cascades over the rows of a float matrix --------------------------------
//
// One row's recurrences are a chain of dependent additions and multiplications,
// so filtering a row at a time leaves the floating-point units mostly idle.
// The rows are therefore filtered side by side in blocks of 2P rows: a chunk of
// each row is widened into a per-thread buffer that interleaves the block's
// rows (sample i of rows 2p and 2p + 1 in pair i * P + p), and every step of a
// section runs on all rows at once in two-lane vector arithmetic, which every
// x86-64 processor has. Each row goes through exactly the operations it would
// go through alone, in the same order, so its result does not depend on the
// block, its place in the block, or the thread.

namespace {

// A double2 holds one sample of two rows; a double4 four samples of one row.
using detail::double2;
using detail::double4;
using detail::float4;

constexpr std::size_t chunk_samples = 128;  // a chunk of a block's buffer stays in L1

// Section coefficients divided by a0. A first-order section (b2 = a2 = 0)
// keeps one state value and skips the terms that are zero.
struct stage {
    double b0, b1, b2, a1, a2;
    bool first_order;
};

// n samples of a block of P pairs through n1 first-order and then n2
// second-order sections; the state of section j is z[2j] and z[2j + 1], P
// pairs each. A second-order section computes as sosfilt does.
template <std::size_t P, std::size_t n1, std::size_t n2>
void run_stages(const stage* st, double2* __restrict z, double2* __restrict buf, std::size_t n) {
    constexpr std::size_t ns = n1 + n2;
    double2 c[ns][5];
    double2 s[ns][2][P];
    for (std::size_t j = 0; j < ns; ++j) {
        c[j][0] = double2{} + st[j].b0;
        c[j][1] = double2{} + st[j].b1;
        c[j][2] = double2{} + st[j].b2;
        c[j][3] = double2{} + st[j].a1;
        c[j][4] = double2{} + st[j].a2;
        for (std::size_t p = 0; p < P; ++p) {
            s[j][0][p] = z[(2 * j) * P + p];
            s[j][1][p] = z[(2 * j + 1) * P + p];
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        double2 v[P];
        for (std::size_t p = 0; p < P; ++p) v[p] = buf[i * P + p];
        for (std::size_t j = 0; j < n1; ++j)
            for (std::size_t p = 0; p < P; ++p) {
                const double2 y = v[p] * c[j][0] + s[j][0][p];
                s[j][0][p] = v[p] * c[j][1] - y * c[j][3];
                v[p] = y;
            }
        for (std::size_t j = n1; j < ns; ++j)
            for (std::size_t p = 0; p < P; ++p) {
                const double2 y = v[p] * c[j][0] + s[j][0][p];
                s[j][0][p] = (v[p] * c[j][1] - y * c[j][3]) + s[j][1][p];
                s[j][1][p] = v[p] * c[j][2] - c[j][4] * y;
                v[p] = y;
            }
        for (std::size_t p = 0; p < P; ++p) buf[i * P + p] = v[p];
    }
    for (std::size_t j = 0; j < ns; ++j)
        for (std::size_t p = 0; p < P; ++p) {
            z[(2 * j) * P + p] = s[j][0][p];
            z[(2 * j + 1) * P + p] = s[j][1][p];
        }
}

// The cascade on one chunk: the two Butterworth shapes in one pass over the
// samples, any other cascade one section at a time (the same arithmetic).
template <std::size_t P>
void run_cascade(const std::vector<stage>& st, double2* z, double2* buf, std::size_t n) {
    const std::size_t ns = st.size();
    if (ns == 2 && st[0].first_order && !st[1].first_order) return run_stages<P, 1, 1>(st.data(), z, buf, n);
    if (ns == 3 && !st[0].first_order && !st[1].first_order && !st[2].first_order)
        return run_stages<P, 0, 3>(st.data(), z, buf, n);
    for (std::size_t j = 0; j < ns; ++j) {
        if (st[j].first_order)
            run_stages<P, 1, 0>(&st[j], z + 2 * j * P, buf, n);
        else
            run_stages<P, 0, 1>(&st[j], z + 2 * j * P, buf, n);
    }
}

// Widens samples c0 .. c0 + n - 1 of the block's rows r0 .. r0 + 2P - 1 into
// its buffer; rows from x.rows on are padding and read as zeros.
template <std::size_t P>
void widen_block(const array2d<float>& x, std::size_t r0, std::size_t c0, std::size_t n, double2* buf) {
    for (std::size_t p = 0; p < P; ++p) {
        const std::size_t ra = r0 + 2 * p, rb = ra + 1;
        const float* a = ra < x.rows ? x.row(ra) + c0 : nullptr;
        const float* b = rb < x.rows ? x.row(rb) + c0 : nullptr;
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            float4 fa{}, fb{};
            if (a != nullptr) std::memcpy(&fa, a + i, sizeof fa);
            if (b != nullptr) std::memcpy(&fb, b + i, sizeof fb);
            const double4 lo = __builtin_convertvector((float4{fa[0], fb[0], fa[1], fb[1]}), double4);
            const double4 hi = __builtin_convertvector((float4{fa[2], fb[2], fa[3], fb[3]}), double4);
            buf[i * P + p] = double2{lo[0], lo[1]};
            buf[(i + 1) * P + p] = double2{lo[2], lo[3]};
            buf[(i + 2) * P + p] = double2{hi[0], hi[1]};
            buf[(i + 3) * P + p] = double2{hi[2], hi[3]};
        }
        for (; i < n; ++i)
            buf[i * P + p] =
                double2{a != nullptr ? static_cast<double>(a[i]) : 0.0, b != nullptr ? static_cast<double>(b[i]) : 0.0};
    }
}

// Narrows the block's buffer into those of its rows that exist.
template <std::size_t P>
void narrow_block(const double2* buf, std::size_t r0, std::size_t c0, std::size_t n, array2d<float>& out) {
    for (std::size_t p = 0; p < P; ++p) {
        const std::size_t ra = r0 + 2 * p, rb = ra + 1;
        float* a = ra < out.rows ? out.row(ra) + c0 : nullptr;
        float* b = rb < out.rows ? out.row(rb) + c0 : nullptr;
        if (a == nullptr) break;
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            const double2* q = buf + i * P + p;
            const float4 lo = __builtin_convertvector((double4{q[0][0], q[0][1], q[P][0], q[P][1]}), float4);
            const float4 hi =
                __builtin_convertvector((double4{q[2 * P][0], q[2 * P][1], q[3 * P][0], q[3 * P][1]}), float4);
            const float4 fa{lo[0], lo[2], hi[0], hi[2]};
            std::memcpy(a + i, &fa, sizeof fa);
            if (b != nullptr) {
                const float4 fb{lo[1], lo[3], hi[1], hi[3]};
                std::memcpy(b + i, &fb, sizeof fb);
            }
        }
        for (; i < n; ++i) {
            a[i] = static_cast<float>(buf[i * P + p][0]);
            if (b != nullptr) b[i] = static_cast<float>(buf[i * P + p][1]);
        }
    }
}

struct cascade_scratch {
    std::vector<double2> buf;    // chunk_samples x P interleaved pairs
    std::vector<double2> state;  // 2 x sections x P
};

// Filters the block of 2P rows from r0.
template <std::size_t P>
void filter_block(const array2d<float>& x, array2d<float>& out, std::size_t r0, const std::vector<stage>& st,
                  cascade_scratch& scratch) {
    double2* buf = scratch.buf.data();
    double2* z = scratch.state.data();
    std::fill(z, z + 2 * st.size() * P, double2{});
    for (std::size_t c0 = 0; c0 < x.cols; c0 += chunk_samples) {
        const std::size_t n = std::min(chunk_samples, x.cols - c0);
        widen_block<P>(x, r0, c0, n, buf);
        run_cascade<P>(st, z, buf, n);
        narrow_block<P>(buf, r0, c0, n, out);
    }
}

// Pairs per block: enough independent recurrences to keep the units busy
// while the state still fits the sixteen vector registers.
constexpr std::size_t block_pairs = 4;
constexpr std::size_t block_rows = 2 * block_pairs;

// Estimated single-thread time of one sample of one row, in ns: widening and
// narrowing, and each section's steps.
double ns_per_sample(const std::vector<stage>& st) {
    double ns = row_costs::sos_widen;
    for (const stage& s : st) ns += s.first_order ? row_costs::sos_first_order : row_costs::sos_second_order;
    return ns;
}

}  // namespace

array2d<float> sosfilt_rows(const array2d<float>& x, const std::vector<sos_section>& sections) {
    std::vector<stage> st;
    st.reserve(sections.size());
    for (const sos_section& s : sections) {
        const double t = 1.0 / s.a0;
        st.push_back({s.b0 * t, s.b1 * t, s.b2 * t, s.a1 * t, s.a2 * t, s.b2 == 0.0 && s.a2 == 0.0});
    }
    array2d<float> out = array2d<float>::uninitialized(x.rows, x.cols);
    if (x.rows == 0 || x.cols == 0) return out;
    cascade_scratch proto;
    proto.buf.resize(chunk_samples * block_pairs);
    proto.state.resize(2 * st.size() * block_pairs);

    // Blocks of block_rows rows; the last one filters no more pairs than it
    // has rows for.
    parallel_row_blocks(x.rows, block_rows, per_sample(x.cols, ns_per_sample(st)), proto,
                        [&](cascade_scratch& scratch, std::size_t r0) {
                            const std::size_t left = x.rows - r0;
                            if (left > 4)
                                filter_block<block_pairs>(x, out, r0, st, scratch);
                            else if (left > 2)
                                filter_block<2>(x, out, r0, st, scratch);
                            else
                                filter_block<1>(x, out, r0, st, scratch);
                        });
    return out;
}

}  // namespace tarvik
