/*
 * Tests the row-batch analyses stft, welch_psd and spectrogram_psd, the one-signal transforms
 * hann_window, rfft, irfft and hilbert_envelope, and the parallel_rows loop with its forking rule.
 * Batch results are checked against scipy and numpy reference tables, with tolerances scaled by
 * the largest reference magnitude, and against hand-worked geometries, constants and spikes.
 * forced_team pins the team size, and results from different team sizes or from borrowed views
 * must match bit for bit through same_bits. A failing row must surface as the lowest failing row's
 * exception, and only after every row has run.
 */
#include <gtest/gtest.h>

#include <omp.h>
#include "test_util.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

#include "data/spectral_reference.hpp"
#include "pocketfft_hdronly.h"
#include "signal/parallel.hpp"
#include "tarvik/spectral.hpp"

using namespace tarvik;
namespace ref = tarvik_spectral_ref;
using vec = std::vector<double>;
using cvec = std::vector<std::complex<double>>;

using test_util::expect_throws;

namespace {

// Pairs consecutive reals into complex values (real, imaginary); an odd trailing value is dropped
// by the integer halving.
cvec interleaved(const vec& v) {
    cvec out(v.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = {v[2 * i], v[2 * i + 1]};
    return out;
}

// The first n samples of every reference signal as a float matrix.
array2d<float> reference_batch(std::size_t n) {
    // Reference signals are stored row after row with stride batch_cols, so n must not exceed
    // batch_cols.
    array2d<float> x(ref::batch_rows, n);
    for (std::size_t r = 0; r < ref::batch_rows; ++r)
        for (std::size_t j = 0; j < n; ++j) x(r, j) = static_cast<float>(ref::batch_signals[r * ref::batch_cols + j]);
    return x;
}

// Rows that differ from one another in level, frequency and phase.
array2d<float> many_rows(std::size_t rows, std::size_t cols) {
    // Amplitude cycles through 1..7 with r % 7, frequency grows by 1% per row and phase by 0.11
    // per row, plus a small offset of at most 0.12 from (31r + 17j) % 13.
    array2d<float> x(rows, cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t j = 0; j < cols; ++j)
            x(r, j) =
                static_cast<float>((1.0 + static_cast<double>(r % 7)) *
                                       std::sin(0.37 * static_cast<double>(j) * (1.0 + 0.01 * static_cast<double>(r)) +
                                                0.11 * static_cast<double>(r)) +
                                   0.01 * static_cast<double>((r * 31 + j * 17) % 13));
    return x;
}

double max_abs(const vec& v) {
    double m = 0.0;
    for (double x : v) m = std::max(m, std::abs(x));
    return m;
}

template <typename T, typename A, typename B>
bool same_bits(const std::vector<T, A>& a, const std::vector<T, B>& b) {
    // Compares raw bytes, so NaNs with identical bits count as equal while +0.0 and -0.0 differ;
    // the two allocator parameters allow vectors of different allocator types.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

using routine = std::function<void(const array2d<float>&, std::size_t, std::size_t)>;
struct named_routine {
    const char* name;
    routine call;
};
// Each entry runs one batch analysis at fs 1.0 and discards the result, so one table lets the
// error and geometry tests cover all three analyses.
const std::vector<named_routine> batch_routines = {
    {"stft", [](const array2d<float>& x, std::size_t p, std::size_t o) { stft(x, 1.0, p, o); }},
    {"welch_psd", [](const array2d<float>& x, std::size_t p, std::size_t o) { welch_psd(x, 1.0, p, o); }},
    {"spectrogram_psd", [](const array2d<float>& x, std::size_t p, std::size_t o) { spectrogram_psd(x, 1.0, p, o); }},
};

}  // namespace

// ------------------------------------------------------------------ errors ----

TEST(Spectral, EveryCheckThrowsItsExactTypeAndMessage) {
    const array2d<float> x(2, 8);
    // A signal far longer than its buffer: only the geometry is ever looked at,
    // and the frames of a one-sample hop would need 2^64 + 2^32 floats.
    float dummy = 0.0f;
    const array2d<float> huge = array2d<float>::view(&dummy, 1, std::size_t{1} << 33);
    const std::size_t big = std::size_t{1} << 32;

    // Expected exception types are held as type_index values, so each case can pick
    // invalid_argument or overflow_error.
    const std::type_index inv(typeid(std::invalid_argument)), ovf(typeid(std::overflow_error));
    struct geometry_case {
        const array2d<float>* x;
        std::size_t nperseg, noverlap;
        std::type_index type;
        const char* suffix;
    };
    // Each expected message is the routine name followed by one of these suffixes.
    const char* overlap = ": invalid nperseg/noverlap";
    const char* too_short = ": nperseg cannot be greater than the length of the signals.";
    // nperseg must be positive and noverlap below it; nperseg above the 8 columns fails with its
    // own message.
    const std::vector<geometry_case> cases = {
        {&x, 4, 4, inv, overlap},
        {&x, 4, 5, inv, overlap},
        {&x, 0, 0, inv, overlap},
        {&x, 9, 0, inv, too_short},
        {&x, 9, 9, inv, overlap},  // both apply: the overlap check comes first
        {&huge, big, big - 1, ovf, ": frame buffer size overflows size_t"},
    };
    for (const auto& r : batch_routines)
        for (const auto& c : cases)
            EXPECT_TRUE(
                expect_throws([&] { r.call(*c.x, c.nperseg, c.noverlap); }, c.type, std::string(r.name) + c.suffix))
                << r.name << " nperseg " << c.nperseg << " noverlap " << c.noverlap;

    // n 4 needs 4/2 + 1 = 3 bins but gets 2; n 1 needs 1 bin and gets none.
    const cvec two_bins(2);
    EXPECT_TRUE(expect_throws([&] { irfft(two_bins, 4); }, inv, "irfft: spectrum has fewer than n/2 + 1 bins"))
        << "irfft n 4 from 2 bins";
    EXPECT_TRUE(expect_throws([&] { irfft(cvec{}, 1); }, inv, "irfft: spectrum has fewer than n/2 + 1 bins"))
        << "irfft n 1 from no bins";
}

TEST(Spectral, BoundaryGeometriesAreAccepted) {
    const array2d<float> x = many_rows(2, 8);
    // nperseg equal to the length, a hop of one sample, and a one-sample window are the edges that
    // must still be accepted.
    for (const auto& r : batch_routines) {
        EXPECT_NO_THROW(r.call(x, 8, 0)) << r.name << ": nperseg = n";
        EXPECT_NO_THROW(r.call(x, 8, 7)) << r.name;
        EXPECT_NO_THROW(r.call(x, 1, 0)) << r.name;
    }
    // For n 3, 3/2 + 1 = 2 bins is enough.
    EXPECT_NO_THROW(irfft(cvec(2), 3));  // n = 3 reads 2 bins
}

// ------------------------------------------------------- scipy references ----

TEST(Spectral, BatchAnalysesMatchScipy) {
    // For each reference geometry the three analyses share one input and must agree with the
    // tables in shape, axes and values.
    for (const auto& c : ref::batch_cases) {
        const std::string what = "n " + std::to_string(c.n) + " nperseg " + std::to_string(c.nperseg) + " noverlap " +
                                 std::to_string(c.noverlap);
        const array2d<float> x = reference_batch(c.n);
        const stft_result s = stft(x, c.fs, c.nperseg, c.noverlap);
        const psd_result w = welch_psd(x, c.fs, c.nperseg, c.noverlap);
        const spectrogram_result g = spectrogram_psd(x, c.fs, c.nperseg, c.noverlap);

        // zxx and sxx are rows x frequencies x frames; psd has one row of frequencies per signal.
        ASSERT_EQ(s.zxx.d0, ref::batch_rows) << what;
        ASSERT_EQ(s.zxx.d1, c.n_freqs) << what;
        ASSERT_EQ(s.zxx.d2, c.n_frames) << what;
        ASSERT_EQ(g.sxx.d0, ref::batch_rows) << what;
        ASSERT_EQ(g.sxx.d1, c.n_freqs) << what;
        ASSERT_EQ(g.sxx.d2, c.n_frames) << what;
        ASSERT_EQ(w.psd.rows, ref::batch_rows) << what;
        ASSERT_EQ(w.psd.cols, c.n_freqs) << what;

        // Frequencies allow 1e-6 of fs and times allow 1e-6 of the last frame time, both loose
        // enough for float axes.
        for (const auto* freqs : {&s.freqs, &w.freqs, &g.freqs}) {
            ASSERT_EQ(freqs->size(), c.n_freqs) << what;
            for (std::size_t k = 0; k < c.n_freqs; ++k)
                EXPECT_NEAR((*freqs)[k], c.freqs[k], 1e-6 * c.fs) << what << " freq " << k;
        }
        for (const auto* time : {&s.time, &g.time}) {
            ASSERT_EQ(time->size(), c.n_frames) << what;
            for (std::size_t f = 0; f < c.n_frames; ++f)
                EXPECT_NEAR((*time)[f], c.time[f], 1e-6 * c.time.back()) << what << " frame " << f;
        }

        const cvec zref = interleaved(c.zxx);
        double ztol = 0.0;
        for (const auto& z : zref) ztol = std::max(ztol, std::abs(z));
        // The complex tolerance is 2e-6 of the largest reference magnitude, since input and
        // results are float. Storage is compared flat, so its row, frequency, frame layout must
        // equal the reference's.
        ztol *= 2e-6;
        for (std::size_t i = 0; i < zref.size(); ++i) {
            EXPECT_NEAR(s.zxx.storage[i].real(), zref[i].real(), ztol) << what << " zxx " << i;
            EXPECT_NEAR(s.zxx.storage[i].imag(), zref[i].imag(), ztol) << what << " zxx " << i;
        }
        // PSD and spectrogram use 4e-6 of their largest reference value.
        const double ptol = 4e-6 * max_abs(c.psd);
        for (std::size_t i = 0; i < c.psd.size(); ++i)
            EXPECT_NEAR(w.psd.storage[i], c.psd[i], ptol) << what << " psd " << i;
        const double stol = 4e-6 * max_abs(c.sxx);
        for (std::size_t i = 0; i < c.sxx.size(); ++i)
            EXPECT_NEAR(g.sxx.storage[i], c.sxx[i], stol) << what << " sxx " << i;
    }
}

TEST(Spectral, OneSignalTransformsMatchNumpyAndScipy) {
    for (const auto& c : ref::hann_cases) {
        const vec w = hann_window(c.n);
        ASSERT_EQ(w.size(), c.n);
        for (std::size_t i = 0; i < c.n; ++i) EXPECT_NEAR(w[i], c.w[i], 1e-15) << "hann " << c.n << " at " << i;
        EXPECT_EQ(w[0], 0.0);
    }
    for (const auto& c : ref::rfft_cases) {
        const cvec want = interleaved(c.spectrum);
        const cvec got = rfft(c.x);
        // rfft returns n/2 + 1 bins, e.g. 5 for both n 8 and n 9.
        ASSERT_EQ(got.size(), c.x.size() / 2 + 1);
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_NEAR(got[k].real(), want[k].real(), 1e-12) << "rfft n " << c.x.size() << " bin " << k;
            EXPECT_NEAR(got[k].imag(), want[k].imag(), 1e-12) << "rfft n " << c.x.size() << " bin " << k;
        }
        const vec back = irfft(got, c.x.size());
        ASSERT_EQ(back.size(), c.x.size());
        for (std::size_t j = 0; j < back.size(); ++j) EXPECT_NEAR(back[j], c.x[j], 1e-12) << "round trip";
    }
    for (const auto& c : ref::irfft_cases) {
        const vec got = irfft(interleaved(c.spectrum), c.n);
        ASSERT_EQ(got.size(), c.n);
        for (std::size_t j = 0; j < c.n; ++j) EXPECT_NEAR(got[j], c.x[j], 1e-12) << "irfft n " << c.n << " at " << j;
    }
    for (const auto& c : ref::envelope_cases) {
        const vec got = hilbert_envelope(c.x);
        ASSERT_EQ(got.size(), c.x.size());
        for (std::size_t j = 0; j < got.size(); ++j)
            EXPECT_NEAR(got[j], c.env[j], 1e-12) << "envelope n " << c.x.size() << " at " << j;
    }
}

// ------------------------------------------------------ behaviour and edges ----

TEST(Spectral, FramesStopAtTheLastWholeFrame) {
    // n 11, nperseg 4, hop 3: frames at 0, 3, 6; sample 10 is never read.
    array2d<float> x(1, 11);
    for (std::size_t j = 0; j < 10; ++j) x(0, j) = static_cast<float>(j) - 4.0f;
    // The NaN sits in the unread sample, so finite outputs show that no frame touches it.
    x(0, 10) = std::numeric_limits<float>::quiet_NaN();
    const double fs = 2.0;
    const stft_result s = stft(x, fs, 4, 1);
    const psd_result w = welch_psd(x, fs, 4, 1);
    const spectrogram_result g = spectrogram_psd(x, fs, 4, 1);
    // Times are frame centres (start + nperseg / 2) / fs: starts 0, 3, 6 give 1.0, 2.5, 4.0;
    // frequencies k * fs / nperseg give 0, 0.5, 1.0.
    EXPECT_EQ(s.time, (std::vector<float>{1.0f, 2.5f, 4.0f}));
    EXPECT_EQ(g.time, s.time);
    EXPECT_EQ(s.freqs, (std::vector<float>{0.0f, 0.5f, 1.0f}));
    EXPECT_EQ(s.zxx.d2, 3u);
    for (const auto& z : s.zxx.storage) EXPECT_TRUE(std::isfinite(z.real()) && std::isfinite(z.imag()));
    for (float v : w.psd.storage) EXPECT_TRUE(std::isfinite(v));
    for (float v : g.sxx.storage) EXPECT_TRUE(std::isfinite(v));

    // An odd frame length puts the first centre at the real half.
    const stft_result odd = stft(x, 1.0, 5, 0);
    // A hop of 5 gives frames at 0 and 5 (a third would need sample 14); their centres are 0 + 2.5
    // and 5 + 2.5 with real halving.
    EXPECT_EQ(odd.time, (std::vector<float>{2.5f, 7.5f}));
}

TEST(Spectral, ConstantSignalShowsTheWindowSpectrum) {
    const float c = 3.0f;
    const array2d<float> x(2, 40, c);
    for (std::size_t nperseg : {3u, 8u, 16u}) {
        const stft_result s = stft(x, 1.0, nperseg, nperseg / 2);
        for (std::size_t r = 0; r < 2; ++r)
            for (std::size_t k = 0; k < s.zxx.d1; ++k)
                for (std::size_t f = 0; f < s.zxx.d2; ++f) {
                    // These bins fit a periodic Hann normalised by its sum: for nperseg 3 the
                    // window {0, 0.75, 0.75} sums to 1.5 and its bin-1 sum is -0.75, giving -c/2.
                    const std::complex<float> want = k == 0 ? c : k == 1 ? -c / 2 : 0.0f;
                    EXPECT_NEAR(s.zxx(r, k, f).real(), want.real(), 1e-5) << nperseg << " bin " << k;
                    EXPECT_NEAR(s.zxx(r, k, f).imag(), 0.0f, 1e-5) << nperseg << " bin " << k;
                }
    }
}

TEST(Spectral, DoublingRuleOfTheOneSidedSpectra) {
    // A frame whose every bin has the same power: x = delta at sample 1
    // weighted by w[1]; bins then differ only by the doubling.
    for (std::size_t nperseg : {2u, 4u, 5u}) {
        array2d<float> x(1, nperseg);
        // Only sample 1 is set, so the windowed frame is a single spike of height w[1], whose
        // transform has the same magnitude in every bin.
        x(0, 1) = 1.0f;
        const psd_result w = welch_psd(x, 1.0, nperseg, 0);
        const spectrogram_result g = spectrogram_psd(x, 1.0, nperseg, 0);
        const float base = w.psd(0, 0);
        ASSERT_GT(base, 0.0f);
        for (std::size_t k = 1; k < w.psd.cols; ++k) {
            // One-sided spectra double every bin except DC and, for even nperseg, the Nyquist bin:
            // nperseg 4 leaves bin 2 undoubled, nperseg 5 doubles bins 1 and 2.
            const bool nyquist = nperseg % 2 == 0 && k == w.psd.cols - 1;
            EXPECT_FLOAT_EQ(w.psd(0, k), nyquist ? base : 2 * base) << nperseg << " bin " << k;
            // With a single frame the spectrogram equals the Welch average exactly.
            EXPECT_EQ(g.sxx(0, k, 0), w.psd(0, k)) << nperseg << " bin " << k;
        }
    }
}

TEST(Spectral, SingleSampleWindowGivesNaN) {
    // The window of one sample is the single value 0: its sums are zero.
    const array2d<float> x = many_rows(3, 6);
    const stft_result s = stft(x, 1.0, 1, 0);
    const psd_result w = welch_psd(x, 1.0, 1, 0);
    const spectrogram_result g = spectrogram_psd(x, 1.0, 1, 0);
    // Six samples at a hop of one give six frames, each with only the DC bin.
    EXPECT_EQ(s.freqs, std::vector<float>{0.0f});
    EXPECT_EQ(s.zxx.d1, 1u);
    EXPECT_EQ(s.zxx.d2, 6u);
    for (const auto& z : s.zxx.storage) EXPECT_TRUE(std::isnan(z.real()));
    for (float v : w.psd.storage) EXPECT_TRUE(std::isnan(v));
    for (float v : g.sxx.storage) EXPECT_TRUE(std::isnan(v));
}

TEST(Spectral, EmptyInputs) {
    const array2d<float> none(0, 16);
    // Zero rows still fix the axes from the column count: 8/2 + 1 = 5 frequencies, (16 - 8)/4 + 1
    // = 3 frames centred at 4/8, 8/8 and 12/8.
    const stft_result s = stft(none, 8.0, 8, 4);
    EXPECT_EQ(s.freqs.size(), 5u);
    EXPECT_EQ(s.time, (std::vector<float>{0.5f, 1.0f, 1.5f}));
    EXPECT_EQ(s.zxx.d0, 0u);
    EXPECT_EQ(s.zxx.d1, 5u);
    EXPECT_EQ(s.zxx.d2, 3u);
    EXPECT_TRUE(s.zxx.storage.empty());
    const psd_result w = welch_psd(none, 8.0, 8, 4);
    EXPECT_EQ(w.freqs, s.freqs);
    EXPECT_EQ(w.psd.rows, 0u);
    EXPECT_EQ(w.psd.cols, 5u);
    const spectrogram_result g = spectrogram_psd(none, 8.0, 8, 4);
    EXPECT_EQ(g.time, s.time);
    EXPECT_EQ(g.sxx.d0, 0u);
    EXPECT_EQ(g.sxx.d1, 5u);

    const cvec r = rfft(vec{});
    // An empty signal gives 0/2 + 1 = 1 bin, equal to zero.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], std::complex<double>(0.0, 0.0));
    EXPECT_TRUE(irfft(cvec{}, 0).empty());
    EXPECT_TRUE(hann_window(0).empty());
    EXPECT_TRUE(hilbert_envelope(vec{}).empty());
}

TEST(Spectral, OneSignalExactCases) {
    const vec w4 = hann_window(4);
    const vec want4 = {0.0, 0.5, 1.0, 0.5};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(w4[i], want4[i], std::numeric_limits<double>::epsilon()) << i;

    // For one or two samples the analytic spectrum equals the plain one, so the envelope is |x|.
    EXPECT_EQ(hilbert_envelope(vec{-2.5}), vec{2.5});
    const vec two = hilbert_envelope(vec{-3.0, 1.5});
    EXPECT_DOUBLE_EQ(two[0], 3.0);
    EXPECT_DOUBLE_EQ(two[1], 1.5);

    vec cosine(48);
    // Five whole cycles over 48 samples put all energy in one bin, so the envelope is the flat
    // amplitude 1.7.
    for (std::size_t i = 0; i < cosine.size(); ++i)
        cosine[i] = 1.7 * std::cos(2 * M_PI * 5.0 * static_cast<double>(i) / 48.0 + 0.3);
    for (double e : hilbert_envelope(cosine)) EXPECT_NEAR(e, 1.7, 1e-12);
}

// The envelope is planned once per length; its transforms must stay those of
// rfft and of pocketfft's c2c, bit for bit, for packed and Bluestein lengths.
TEST(Spectral, HilbertEnvelopeKeepsTheTransformsOfRfftAndC2c) {
    for (std::size_t n : {1u, 2u, 3u, 8u, 9u, 50u, 97u, 1031u}) {
        vec x(n);
        for (std::size_t i = 0; i < n; ++i)
            x[i] = std::sin(0.7 * static_cast<double>(i * i % 31)) + 0.01 * static_cast<double>(i);
        const cvec X = rfft(x);
        cvec H(n), z(n);
        // Builds the analytic spectrum: DC kept, bins 1..h-1 doubled, bin h kept when n is even
        // and doubled when odd; bins above h stay zero from value-initialisation.
        const std::size_t h = n / 2;
        H[0] = X[0];
        for (std::size_t k = 1; k < h; ++k) H[k] = 2.0 * X[k];
        if (h >= 1) H[h] = n % 2 == 0 ? X[h] : 2.0 * X[h];
        const auto cs = static_cast<std::ptrdiff_t>(sizeof(std::complex<double>));
        // Inverse c2c (forward false) scaled by 1/n on one thread; the magnitudes taken with hypot
        // must equal hilbert_envelope's output byte for byte.
        pocketfft::c2c(pocketfft::shape_t{n}, pocketfft::stride_t{cs}, pocketfft::stride_t{cs}, pocketfft::shape_t{0},
                       false, H.data(), z.data(), 1.0 / static_cast<double>(n), 1);
        vec want(n);
        for (std::size_t i = 0; i < n; ++i) want[i] = std::hypot(z[i].real(), z[i].imag());
        const vec got = hilbert_envelope(x);
        ASSERT_EQ(got.size(), n);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), n * sizeof(double)), 0) << "n " << n;
    }
}

TEST(Spectral, BorrowedInputGivesTheSameResult) {
    const array2d<float> owned = many_rows(7, 50);
    // A view over the owned matrix's own storage must produce identical bits in all three
    // analyses.
    const array2d<float> borrowed = array2d<float>::view(owned.storage.data(), 7, 50);
    EXPECT_TRUE(same_bits(stft(owned, 3.0, 10, 3).zxx.storage, stft(borrowed, 3.0, 10, 3).zxx.storage));
    EXPECT_TRUE(same_bits(welch_psd(owned, 3.0, 10, 3).psd.storage, welch_psd(borrowed, 3.0, 10, 3).psd.storage));
    EXPECT_TRUE(
        same_bits(spectrogram_psd(owned, 3.0, 10, 3).sxx.storage, spectrogram_psd(borrowed, 3.0, 10, 3).sxx.storage));
}

// --------------------------------------------------- batches and threads ----

TEST(Spectral, ResultsDoNotDependOnTheThreadCount) {
    // Around the row threshold of a batch and around the batch size, with a
    // last batch of fewer rows than the threshold (260) and of more (300): one
    // thread against a forced team of four, which every loop of every batch
    // gets (framing and output of each analysis).
    for (std::size_t rows : {4u, 5u, 255u, 256u, 257u, 260u, 300u}) {
        const array2d<float> x = many_rows(rows, 40);
        stft_result s1, s4;
        psd_result w1, w4;
        spectrogram_result g1, g4;
        {
            const forced_team single(1);
            s1 = stft(x, 5.0, 16, 5);
            w1 = welch_psd(x, 5.0, 16, 5);
            g1 = spectrogram_psd(x, 5.0, 16, 5);
        }
        {
            const forced_team team(4);
            s4 = stft(x, 5.0, 16, 5);
            w4 = welch_psd(x, 5.0, 16, 5);
            g4 = spectrogram_psd(x, 5.0, 16, 5);
            const std::size_t batches = (rows + spectral_batch_rows - 1) / spectral_batch_rows;
            // regions() counts parallel regions under the guard; each of the 3 analyses needs at
            // least 2 (framing and output) per batch, with batches = ceil(rows /
            // spectral_batch_rows).
            EXPECT_GE(team.regions(), 3 * 2 * batches) << rows << " rows";
            EXPECT_EQ(team.other_teams(), 0u) << rows << " rows";
        }
        EXPECT_TRUE(same_bits(s1.zxx.storage, s4.zxx.storage)) << rows << " rows";
        EXPECT_TRUE(same_bits(w1.psd.storage, w4.psd.storage)) << rows << " rows";
        EXPECT_TRUE(same_bits(g1.sxx.storage, g4.sxx.storage)) << rows << " rows";
    }
}

TEST(Spectral, EveryRowOfEveryBatchLandsInItsPlace) {
    // Each row of a many-row call against the same row analysed on its own.
    for (std::size_t rows : {255u, 256u, 257u, 260u, 300u}) {
        const array2d<float> x = many_rows(rows, 40);
        const stft_result s = stft(x, 5.0, 16, 5);
        const psd_result w = welch_psd(x, 5.0, 16, 5);
        const spectrogram_result g = spectrogram_psd(x, 5.0, 16, 5);
        // Each row owns d1 * d2 consecutive values in zxx and sxx storage.
        const std::size_t per_row = s.zxx.d1 * s.zxx.d2;
        for (std::size_t r = 0; r < rows; ++r) {
            // One-row view over row r, analysed on its own.
            const array2d<float> one = array2d<float>::view(x.row(r), 1, x.cols);
            const stft_result s1 = stft(one, 5.0, 16, 5);
            const psd_result w1 = welch_psd(one, 5.0, 16, 5);
            const spectrogram_result g1 = spectrogram_psd(one, 5.0, 16, 5);
            bool ok = true;
            for (std::size_t i = 0; i < per_row; ++i) {
                // Complex values allow 1e-6 absolute; powers allow 1e-5 relative to the single-row
                // value plus one.
                ok = ok && std::abs(s.zxx.storage[r * per_row + i] - s1.zxx.storage[i]) <= 1e-6f;
                ok = ok &&
                     std::abs(g.sxx.storage[r * per_row + i] - g1.sxx.storage[i]) <= 1e-5f * (1 + g1.sxx.storage[i]);
            }
            for (std::size_t k = 0; k < w.psd.cols; ++k)
                ok = ok && std::abs(w.psd(r, k) - w1.psd(0, k)) <= 1e-5f * (1 + w1.psd(0, k));
            ASSERT_TRUE(ok) << rows << " rows, row " << r;
        }
    }
}

// ------------------------------------------------------------ row loops ----

TEST(SpectralParallelRows, ForksOnlyFromTheThreshold) {
    const forced_team guard(4, team_forcing::by_rule);
    // A ns_per_row of 1e9 makes the cost side always worthwhile, so only the row threshold
    // decides.
    const row_cost costly{parallel_min_rows, 1e9};  // any number of rows saves the wake-up
    for (std::size_t rows : {0u, 1u, 8u, 9u, 40u}) {
        std::vector<int> team(rows, 0), in_parallel(rows, 0), seen(rows, 0);
        parallel_rows(rows, costly, [&](std::size_t r) {
            team[r] = omp_get_num_threads();
            in_parallel[r] = omp_in_parallel();
            ++seen[r];
        });
        // Forked rows report a team of 4 and run inside a parallel region; the others run alone on
        // the calling thread.
        const bool forked = rows >= parallel_min_rows;
        for (std::size_t r = 0; r < rows; ++r) {
            EXPECT_EQ(seen[r], 1) << rows << " rows, row " << r;
            EXPECT_EQ(team[r], forked ? 4 : 1) << rows << " rows, row " << r;
            EXPECT_EQ(in_parallel[r] != 0, forked) << rows << " rows, row " << r;
        }
    }
}

// A cost-rated loop forks when its rows reach the threshold and a team of the
// current size saves at least the wake-up time: work x (1 - 1/threads).
TEST(SpectralParallelRows, CostRuleForksWhenATeamSavesTheWakeUp) {
    const struct {
        int threads;
        std::size_t rows, min_rows;
        double saved_over_wake;
        bool forks;
    } cases[] = {
        {4, 100, 9, 1.01, true}, {4, 100, 9, 0.99, false}, {2, 100, 9, 1.01, true}, {2, 100, 9, 0.99, false},
        {8, 9, 9, 1.01, true},   {4, 8, 9, 1e6, false},    {1, 100, 9, 1e6, false}, {4, 0, 0, 1e6, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.rows << " rows, " << c.saved_over_wake);
        const forced_team guard(c.threads, team_forcing::by_rule);
        // ns is chosen so rows * ns * share = saved_over_wake * parallel_min_work_ns, so 1.01
        // forks and 0.99 does not. Zero rows get a large cost to avoid dividing by zero, and one
        // thread uses share 1 so the formula stays defined; neither forks.
        const double share = c.threads > 1 ? 1.0 - 1.0 / c.threads : 1.0;
        const double ns =
            c.rows == 0 ? 1e9 : c.saved_over_wake * parallel_min_work_ns / (static_cast<double>(c.rows) * share);
        const row_cost cost{c.min_rows, ns};
        // worth_forking and both parallel_rows overloads, plain and with per-thread state, must
        // reach the same decision.
        EXPECT_EQ(worth_forking(c.rows, cost), c.forks);
        std::vector<int> plain(c.rows, -1), with_state(c.rows, -1);
        parallel_rows(c.rows, cost, [&](std::size_t r) { plain[r] = omp_in_parallel(); });
        parallel_rows(c.rows, cost, 0, [&](int&, std::size_t r) { with_state[r] = omp_in_parallel(); });
        EXPECT_EQ(plain, std::vector<int>(c.rows, c.forks ? 1 : 0));
        EXPECT_EQ(with_state, std::vector<int>(c.rows, c.forks ? 1 : 0));
    }
    // per_sample multiplies samples by ns per sample: 2048 x 1.5 = 3072 and 100 x 2.0 = 200;
    // min_rows defaults to parallel_min_rows.
    const row_cost a = per_sample(2048, 1.5), b = per_sample(100, 2.0, 5);
    EXPECT_EQ(a.min_rows, parallel_min_rows);
    EXPECT_EQ(a.ns_per_row, 3072.0);
    EXPECT_EQ(b.min_rows, 5u);
    EXPECT_EQ(b.ns_per_row, 200.0);
}

TEST(SpectralParallelRows, LowestFailingRowIsRethrownAfterEveryRowRan) {
    const forced_team guard(4, team_forcing::by_rule);
    for (const bool fork : {true, false}) {  // forked, then on the calling thread
        // Atomic counters, since forked rows increment them from several threads.
        std::vector<std::atomic<int>> seen(40);
        // Rows 12 and 30 throw out_of_range and row 37 throws runtime_error; the one rethrown is
        // row 12's, the lowest index, and every row still runs exactly once.
        EXPECT_TRUE(expect_throws<std::out_of_range>(
            [&] {
                parallel_rows(40, fork_decision(fork), [&](std::size_t r) {
                    ++seen[r];
                    if (r == 37) throw std::runtime_error("row 37");
                    if (r == 12 || r == 30) throw std::out_of_range("row " + std::to_string(r));
                });
            },
            "row 12"))
            << "forked " << fork;
        for (std::size_t r = 0; r < 40; ++r) EXPECT_EQ(seen[r].load(), 1) << "row " << r;
    }
}

namespace {
// A per-thread state whose copy fails: the copy runs inside the region.
struct throwing_copy {
    throwing_copy() = default;
    // Default construction works, so the prototype can be built, while any copy throws
    // length_error.
    throwing_copy(const throwing_copy&) { throw std::length_error("no copy"); }
};
}  // namespace

TEST(SpectralParallelRows, PerThreadStateIsACopyAndItsFailuresAreCaught) {
    const forced_team guard(4, team_forcing::by_rule);
    const std::vector<int> proto(3, 7);
    std::vector<int> first(40, 0);
    // The prototype is copied per thread; rows change only their own thread's copy, and proto
    // stays untouched.
    parallel_rows(40, fork_decision(true), proto, [&](std::vector<int>& state, std::size_t r) {
        first[r] = state[0];
        state[0] = -1;  // the next row of this thread sees its own change only
    });
    EXPECT_EQ(proto, std::vector<int>(3, 7));
    // Static schedule: 4 contiguous chunks of 10; only each chunk's first row sees 7.
    for (std::size_t r = 0; r < 40; ++r) EXPECT_EQ(first[r], r % 10 == 0 ? 7 : -1) << "row " << r;

    // One loop for both, so that its region also runs with a team.
    const auto copy_fails = [](std::size_t rows, bool fork) {
        parallel_rows(rows, fork_decision(fork), throwing_copy{}, [](throwing_copy&, std::size_t) {});
    };
    // The failing copy happens inside parallel_rows and must still reach the caller as
    // length_error, whether forked (40 rows) or not (3 rows).
    EXPECT_TRUE(expect_throws<std::length_error>([&] { copy_fails(40, true); }, "no copy")) << "state copy";
    EXPECT_TRUE(expect_throws<std::length_error>([&] { copy_fails(3, false); }, "no copy")) << "state copy, one thread";
}
