#include "tarvik/spectral.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "pocketfft_hdronly.h"
#include "signal/hilbert.hpp"
#include "signal/parallel.hpp"
#include "signal/row_costs.hpp"
#include "tarvik/checked.hpp"

namespace tarvik {

using cfloat = std::complex<float>;
using cdouble = std::complex<double>;

namespace {

// Weighted frames of input rows row0 .. row0 + batch - 1; frame f of batch row b
// starts at (b * n_frames + f) * nperseg, n_frames being the buffer length over
// batch * nperseg.
void stft_frames(const array2d<float>& x, std::size_t row0, std::size_t batch, std::size_t nperseg, std::size_t step,
                 const std::vector<float>& window, std::vector<float>& frames) {
    if (batch == 0 || nperseg == 0) return;
    const std::size_t n_frames = frames.size() / (batch * nperseg);
    const std::size_t cols = x.cols;
    const float* in = x.data();
    const float* w = window.data();
    float* out = frames.data();
    parallel_rows(batch, per_sample(n_frames * nperseg, row_costs::framing, spectral_parallel_min_batch),
                  [&](std::size_t b) {
                      const float* row = in + (row0 + b) * cols;
                      for (std::size_t f = 0; f < n_frames; ++f) {
                          const float* seg = row + f * step;
                          float* dst = out + (b * n_frames + f) * nperseg;
                          for (std::size_t i = 0; i < nperseg; ++i) dst[i] = w[i] * seg[i];
                      }
                  });
}

// One single-precision transform of every frame, on the calling thread; bin k of
// frame (b, f) lands at (b * n_frames + f) * n_freqs + k.
void rfft_frames(const std::vector<float>& frames, std::size_t batch, std::size_t n_frames, std::size_t nperseg,
                 std::vector<cfloat>& spectrum) {
    const std::size_t n_freqs = nperseg / 2 + 1;
    spectrum.resize(batch * n_frames * n_freqs);
    const auto fs = static_cast<std::ptrdiff_t>(sizeof(float));
    const auto cs = static_cast<std::ptrdiff_t>(sizeof(cfloat));
    const pocketfft::shape_t shape{batch, n_frames, nperseg};
    const pocketfft::stride_t stride_in{static_cast<std::ptrdiff_t>(n_frames * nperseg) * fs,
                                        static_cast<std::ptrdiff_t>(nperseg) * fs, fs};
    const pocketfft::stride_t stride_out{static_cast<std::ptrdiff_t>(n_frames * n_freqs) * cs,
                                         static_cast<std::ptrdiff_t>(n_freqs) * cs, cs};
    pocketfft::r2c(shape, stride_in, stride_out, pocketfft::shape_t{2}, true, frames.data(), spectrum.data(), 1.0f, 1);
}

// What the three batch analyses share: geometry, float window, frequency axis.
struct frame_plan {
    std::size_t n_signals = 0;
    std::size_t nperseg = 0;
    std::size_t step = 0;
    std::size_t n_frames = 0;
    std::size_t n_freqs = 0;
    std::vector<float> window;
    std::vector<float> freqs;

    // One-sided spectra double every bin except bin 0 and, for even nperseg,
    // the Nyquist bin.
    bool doubled(std::size_t k) const noexcept { return k >= 1 && (k + 1 < n_freqs || nperseg % 2 == 1); }
};

frame_plan plan_frames(const char* name, const array2d<float>& x, double fs, std::size_t nperseg,
                       std::size_t noverlap) {
    if (noverlap >= nperseg) throw std::invalid_argument(std::string(name) + ": invalid nperseg/noverlap");
    if (x.cols < nperseg)
        throw std::invalid_argument(std::string(name) + ": nperseg cannot be greater than the length of the signals.");
    frame_plan p;
    p.n_signals = x.rows;
    p.nperseg = nperseg;
    p.step = nperseg - noverlap;
    p.n_frames = (x.cols - nperseg) / p.step + 1;
    p.n_freqs = nperseg / 2 + 1;

    // With a short hop the frames of one batch outgrow the signals themselves;
    // a wrapped buffer size would let the framing write past the buffer.
    const std::size_t batch = std::min(spectral_batch_rows, p.n_signals);
    std::size_t count = 0;
    if (!checked_mul(batch, p.n_frames, count) || !checked_mul(count, nperseg, count))
        throw std::overflow_error(std::string(name) + ": frame buffer size overflows size_t");

    const std::vector<double> w = hann_window(nperseg);
    p.window.assign(w.begin(), w.end());
    p.freqs.resize(p.n_freqs);
    for (std::size_t k = 0; k < p.n_freqs; ++k)
        p.freqs[k] = static_cast<float>(static_cast<double>(k) * fs / static_cast<double>(nperseg));
    return p;
}

std::vector<float> frame_times(const frame_plan& p, double fs) {
    std::vector<float> t(p.n_frames);
    const double half = static_cast<double>(p.nperseg) * 0.5;
    for (std::size_t f = 0; f < p.n_frames; ++f)
        t[f] = static_cast<float>((half + static_cast<double>(f * p.step)) / fs);
    return t;
}

// S2 = sum of w^2 in float; the density factor 1 / (S2 fs) in double.
double density_scale(const frame_plan& p, double fs) {
    float s2 = 0.0f;
    for (float v : p.window) s2 += v * v;
    return 1.0 / (static_cast<double>(s2) * fs);
}

// Frames and transforms the signals batch by batch; output(row0, batch, spectrum)
// turns the spectra of one batch into result rows.
template <typename Output>
void for_each_batch(const array2d<float>& x, const frame_plan& p, Output&& output) {
    std::vector<float> frames;
    std::vector<cfloat> spectrum;
    for (std::size_t row0 = 0; row0 < p.n_signals; row0 += spectral_batch_rows) {
        const std::size_t batch = std::min(spectral_batch_rows, p.n_signals - row0);
        frames.resize(batch * p.nperseg * p.n_frames);
        stft_frames(x, row0, batch, p.nperseg, p.step, p.window, frames);
        rfft_frames(frames, batch, p.n_frames, p.nperseg, spectrum);
        output(row0, batch, static_cast<const std::vector<cfloat>&>(spectrum));
    }
}

// The stft and the spectrogram store each signal's spectra frequency-major
// (n_freqs x n_frames) at `out`; a batch holds them frame-major. value(c, k)
// is what bin k of a frame stores.
template <typename T, typename Value>
void store_by_frequency(const array2d<float>& x, const frame_plan& p, T* out, Value&& value) {
    const std::size_t n_frames = p.n_frames, n_freqs = p.n_freqs;
    const row_cost cost = per_sample(n_frames * n_freqs, row_costs::spectrum_output, spectral_parallel_min_batch);
    for_each_batch(x, p, [&](std::size_t row0, std::size_t batch, const std::vector<cfloat>& spec) {
        parallel_rows(batch, cost, [&](std::size_t b) {
            const cfloat* src = spec.data() + b * n_frames * n_freqs;
            T* dst = out + (row0 + b) * n_freqs * n_frames;
            for (std::size_t f = 0; f < n_frames; ++f)
                for (std::size_t k = 0; k < n_freqs; ++k) dst[k * n_frames + f] = value(src[f * n_freqs + k], k);
        });
    });
}

}  // namespace

std::vector<cdouble> rfft(std::span<const double> x) {
    const std::size_t n = x.size();
    std::vector<cdouble> out(n / 2 + 1);
    pocketfft::r2c(pocketfft::shape_t{n}, pocketfft::stride_t{sizeof(double)}, pocketfft::stride_t{sizeof(cdouble)},
                   std::size_t{0}, true, x.data(), out.data(), 1.0, 1);
    return out;
}

std::vector<double> irfft(std::span<const cdouble> spectrum, std::size_t n) {
    std::vector<double> out(n);
    if (n == 0) return out;
    // The transform reads n / 2 + 1 bins; a shorter spectrum would be read past its end.
    if (spectrum.size() < n / 2 + 1) throw std::invalid_argument("irfft: spectrum has fewer than n/2 + 1 bins");
    pocketfft::c2r(pocketfft::shape_t{n}, pocketfft::stride_t{sizeof(cdouble)}, pocketfft::stride_t{sizeof(double)},
                   std::size_t{0}, false, spectrum.data(), out.data(), 1.0 / static_cast<double>(n), 1);
    return out;
}

std::vector<double> hann_window(std::size_t n) {
    std::vector<double> w(n);
    const double two_pi = 6.283185307179586;
    const double inv = 1.0 / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) w[i] = 0.5 - std::cos((static_cast<double>(i) * two_pi) * inv) * 0.5;
    return w;
}

namespace detail {

struct envelope_plan::plans {
    explicit plans(std::size_t n) : forward(n), backward(n) {}
    pocketfft::detail::pocketfft_r<double> forward;
    pocketfft::detail::pocketfft_c<double> backward;
};

envelope_plan::envelope_plan(std::size_t n) : n_(n), plans_(std::make_unique<plans>(n)) {}
envelope_plan::~envelope_plan() = default;

namespace {

// The analytic signal of the n samples r (overwritten) into H: the real
// transform in place leaves its n / 2 + 1 bins in FFTPACK order (r[0] = Re X0,
// then (Re Xk, Im Xk) pairs, and for even n Re X(n/2) last); the positive bins
// are doubled and the spectrum goes back by one c2c scaled by 1 / n. V is a
// double or a vector of them, one signal a lane: pocketfft's plans run either.
template <typename V>
void analytic_signal(const pocketfft::detail::pocketfft_r<double>& forward,
                     const pocketfft::detail::pocketfft_c<double>& backward, std::size_t n, V* r,
                     pocketfft::detail::cmplx<V>* H) {
    using C = pocketfft::detail::cmplx<V>;
    forward.exec(r, 1.0, true);
    const V zero{}, two = zero + 2.0;
    const std::size_t h = n / 2;
    H[0] = C(r[0], zero);
    for (std::size_t k = 1; k < h; ++k) H[k] = C(two * r[2 * k - 1], two * r[2 * k]);
    if (h >= 1) H[h] = n % 2 == 0 ? C(r[n - 1], zero) : C(two * r[2 * h - 1], two * r[2 * h]);
    for (std::size_t k = h + 1; k < n; ++k) H[k] = C(zero, zero);
    backward.exec(H, 1.0 / static_cast<double>(n), false);
}

}  // namespace

void envelope_plan::analytic(workspace& work) const {
    // std::complex<double> and pocketfft's cmplx<double> share their layout.
    analytic_signal(plans_->forward, plans_->backward, n_, work.signal.data(),
                    reinterpret_cast<pocketfft::detail::cmplx<double>*>(work.spectrum.data()));
}

namespace {

#ifdef POCKETFFT_NO_VECTORS
using lane_double = double;
constexpr std::size_t lane_count = 1;
#else
using lane_double = pocketfft::detail::vtype_t<double>;
constexpr std::size_t lane_count = pocketfft::detail::VLEN<double>::val;
#endif
using lane_complex = pocketfft::detail::cmplx<lane_double>;

// Lane l of v (a double or a vector of them).
inline double& lane(lane_double& v, [[maybe_unused]] std::size_t l) noexcept {
#ifdef POCKETFFT_NO_VECTORS
    return v;
#else
    return v[l];
#endif
}

}  // namespace

std::size_t envelope_plan::lanes() noexcept { return lane_count; }

// Signal and spectrum of every lane, and one vector's worth of slack to align them.
envelope_plan::lane_workspace::lane_workspace(std::size_t n) : storage(3 * n * lane_count + lane_count) {}

void envelope_plan::envelopes(const array2d<float>& x, std::size_t r0, array2d<float>& out,
                              lane_workspace& work) const {
    const std::size_t n = n_, present = std::min(lane_count, x.rows - r0);
    constexpr std::size_t align = alignof(lane_double);
    double* base = work.storage.data();
    base += (align - reinterpret_cast<std::uintptr_t>(base) % align) % align / sizeof(double);
    lane_double* r = reinterpret_cast<lane_double*>(base);
    lane_complex* H = reinterpret_cast<lane_complex*>(base + n * lane_count);
    const float* rows[lane_count];
    for (std::size_t l = 0; l < lane_count; ++l) rows[l] = x.row(r0 + (l < present ? l : 0));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t l = 0; l < lane_count; ++l) lane(r[i], l) = static_cast<double>(rows[l][i]);

    analytic_signal(plans_->forward, plans_->backward, n, r, H);

    for (std::size_t i = 0; i < n; ++i) {
        lane_double m = H[i].r * H[i].r + H[i].i * H[i].i;
        for (std::size_t l = 0; l < present; ++l) out.row(r0 + l)[i] = static_cast<float>(std::sqrt(lane(m, l)));
    }
}

}  // namespace detail

std::vector<double> hilbert_envelope(std::span<const double> x) {
    const std::size_t n = x.size();
    if (n == 0) return {};
    const detail::envelope_plan plan(n);
    detail::envelope_plan::workspace work(n);
    std::copy(x.begin(), x.end(), work.signal.begin());
    plan.analytic(work);
    std::vector<double>& env = work.signal;
    for (std::size_t i = 0; i < n; ++i) env[i] = std::hypot(work.spectrum[i].real(), work.spectrum[i].imag());
    return std::move(env);
}

stft_result stft(const array2d<float>& x, double fs, std::size_t nperseg, std::size_t noverlap) {
    frame_plan p = plan_frames("stft", x, fs, nperseg, noverlap);
    float s1 = 0.0f;
    for (float v : p.window) s1 += v;
    const float inv_s1 = 1.0f / s1;

    stft_result res;
    res.time = frame_times(p, fs);
    res.zxx = array3d<cfloat>(p.n_signals, p.n_freqs, p.n_frames);
    res.freqs = std::move(p.freqs);

    store_by_frequency(x, p, res.zxx.storage.data(), [&](cfloat c, std::size_t) { return c * inv_s1; });
    return res;
}

psd_result welch_psd(const array2d<float>& x, double fs, std::size_t nperseg, std::size_t noverlap) {
    frame_plan p = plan_frames("welch_psd", x, fs, nperseg, noverlap);
    const float scale = static_cast<float>(density_scale(p, fs));
    const float frames_f = static_cast<float>(p.n_frames);

    psd_result res;
    res.psd = array2d<float>(p.n_signals, p.n_freqs, 0.0f);
    const std::vector<float> zero_acc(p.n_freqs, 0.0f);

    const std::size_t n_frames = p.n_frames, n_freqs = p.n_freqs;
    float* out = res.psd.storage.data();
    for_each_batch(x, p, [&](std::size_t row0, std::size_t batch, const std::vector<cfloat>& spec) {
        parallel_rows(batch, per_sample(n_frames * n_freqs, row_costs::spectrum_output, spectral_parallel_min_batch),
                      zero_acc, [&](std::vector<float>& acc, std::size_t b) {
                          std::fill(acc.begin(), acc.end(), 0.0f);
                          const cfloat* src = spec.data() + b * n_frames * n_freqs;
                          for (std::size_t f = 0; f < n_frames; ++f)
                              for (std::size_t k = 0; k < n_freqs; ++k) {
                                  const cfloat c = src[f * n_freqs + k];
                                  acc[k] += c.real() * c.real() + c.imag() * c.imag();
                              }
                          float* dst = out + (row0 + b) * n_freqs;
                          for (std::size_t k = 0; k < n_freqs; ++k) {
                              const float v = scale * acc[k] / frames_f;
                              dst[k] = p.doubled(k) ? v + v : v;
                          }
                      });
    });
    res.freqs = std::move(p.freqs);
    return res;
}

spectrogram_result spectrogram_psd(const array2d<float>& x, double fs, std::size_t nperseg, std::size_t noverlap) {
    frame_plan p = plan_frames("spectrogram_psd", x, fs, nperseg, noverlap);
    const float scale = static_cast<float>(density_scale(p, fs));

    spectrogram_result res;
    res.time = frame_times(p, fs);
    res.sxx = array3d<float>(p.n_signals, p.n_freqs, p.n_frames);

    store_by_frequency(x, p, res.sxx.storage.data(), [&](cfloat c, std::size_t k) {
        const float v = scale * (c.real() * c.real() + c.imag() * c.imag());
        return p.doubled(k) ? v + v : v;
    });
    res.freqs = std::move(p.freqs);
    return res;
}

}  // namespace tarvik
