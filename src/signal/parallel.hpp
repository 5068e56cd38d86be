// The row loop shared by every parallel computation of the core.
//
// A loop over the rows of a matrix forks an OpenMP team with a static schedule
// only when it has at least `min_rows` rows; otherwise the same body runs on the
// calling thread. Each iteration must write only its own output row, so results
// never depend on the number of threads.
//
// No exception may leave an OpenMP region (the runtime would terminate the
// process), so the body runs under a catch-all. The exception of the lowest
// failing row is kept and rethrown on the calling thread after the region; the
// other rows still run, which keeps the reported error independent of the
// thread count. Callers should still make their checks before the loop: this is
// the safety net for what cannot be checked up front (allocation failures).
#pragma once

#include <cstddef>
#include <exception>
#include <limits>
#include <optional>

namespace tarvik {

// Row thresholds of the parallel loops: most loops fork from 9 rows, the
// Savitzky-Golay loops from 5.
inline constexpr std::size_t parallel_min_rows = 9;
inline constexpr std::size_t savgol_parallel_min_rows = 5;

namespace detail {

// The exception of the lowest row that failed inside a region.
class first_row_error {
public:
    void record(std::size_t row) noexcept {
#pragma omp critical(tarvik_first_row_error)
        {
            if (!error_ || row < row_) {
                error_ = std::current_exception();
                row_ = row;
            }
        }
    }
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::exception_ptr error_;
    std::size_t row_ = std::numeric_limits<std::size_t>::max();
};

}  // namespace detail

// Calls body(r) for every r in [0, rows).
template <typename Body>
void parallel_rows(std::size_t rows, std::size_t min_rows, Body&& body) {
    detail::first_row_error failure;
#pragma omp parallel for schedule(static) if (rows >= min_rows)
    for (std::size_t r = 0; r < rows; ++r) {
        try {
            body(r);
        } catch (...) {
            failure.record(r);
        }
    }
    failure.rethrow();
}

// Calls body(state, r) for every r in [0, rows), where state is the running
// thread's own copy of `proto` (a scratch buffer, an accumulator); each thread
// copies it once and the body decides what to reset per row.
template <typename State, typename Body>
void parallel_rows(std::size_t rows, std::size_t min_rows, const State& proto, Body&& body) {
    if (rows == 0) return;
    detail::first_row_error failure;
#pragma omp parallel if (rows >= min_rows)
    {
        std::optional<State> state;
        try {
            state.emplace(proto);
        } catch (...) {
            failure.record(0);
        }
#pragma omp for schedule(static)
        for (std::size_t r = 0; r < rows; ++r) {
            if (!state) continue;
            try {
                body(*state, r);
            } catch (...) {
                failure.record(r);
            }
        }
    }
    failure.rethrow();
}

}  // namespace tarvik
