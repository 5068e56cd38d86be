// The Hilbert envelope of many signals of one length: the two transforms are
// planned once (planning computes every twiddle factor, which costs more than
// a transform) and each caller brings its own scratch, so rows can run on many
// threads against one plan.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <vector>

#include "tarvik/array.hpp"

namespace tarvik::detail {

class envelope_plan {
public:
    // Scratch of one caller: the signal on entry, the analytic signal on return.
    struct workspace {
        explicit workspace(std::size_t n) : signal(n), spectrum(n) {}
        std::vector<double> signal;
        std::vector<std::complex<double>> spectrum;
    };

    // Signals of n >= 1 samples.
    explicit envelope_plan(std::size_t n);
    ~envelope_plan();
    envelope_plan(const envelope_plan&) = delete;
    envelope_plan& operator=(const envelope_plan&) = delete;

    // The analytic signal of work.signal (which it overwrites) into
    // work.spectrum: the one-sided spectrum of rfft with its positive bins
    // doubled, transformed back by one c2c of n points scaled by 1 / n; the
    // same transforms and rounding as rfft and pocketfft's c2c. The envelope is
    // its magnitude. Allocates only pocketfft's own per-transform scratch.
    void analytic(workspace& work) const;

    // Rows side by side in one call of envelopes(): the width of the vector
    // registers that pocketfft computes in (one where it has none).
    static std::size_t lanes() noexcept;

    // Scratch of one caller of envelopes(): the rows interleaved, sample i of
    // lane l at i * lanes() + l, and their spectra.
    struct lane_workspace {
        explicit lane_workspace(std::size_t n);
        std::vector<double> storage;
    };

    // The envelopes of rows r0 .. r0 + lanes() - 1 of x (those that exist; the
    // others' lanes compute on a copy of row r0 and are not stored) into the
    // same rows of out. Each lane makes exactly the operations of analytic()
    // and then sqrt(re * re + im * im), so a row gets the same bits whichever
    // rows share its call, and the same as analytic() gives it alone.
    void envelopes(const array2d<float>& x, std::size_t r0, array2d<float>& out, lane_workspace& work) const;

private:
    struct plans;
    std::size_t n_;
    std::unique_ptr<plans> plans_;
};

}  // namespace tarvik::detail
