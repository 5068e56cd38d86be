// Transformations of zeb_scan: downsampling, rotation, mirroring, rectangle
// and time-range selection, threshold gating and start accumulation.
//
// Every member loads the signals, checks the header, labels and starts against
// them (they are public and may have been changed since the scan was built),
// makes all its own checks, builds the new buffers and only then installs them,
// so a failure leaves the scan as it was.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "data/scan_internal.hpp"
#include "signal/parallel.hpp"
#include "signal/row_costs.hpp"
#include "tarvik/checked.hpp"
#include "tarvik/filters.hpp"
#include "tarvik/scan.hpp"

namespace tarvik {

namespace {

// int8 of a double: NaN and values above 127 give 127, values below -128 give
// -128, the rest truncates toward zero (a plain cast would be undefined).
std::int8_t saturate_int8(double v) {
    if (std::isnan(v) || v > 127.0) return 127;
    if (v < -128.0) return -128;
    return static_cast<std::int8_t>(static_cast<int>(v));
}

// Whether v (already rounded) converts to int64 without undefined behaviour.
bool fits_int64(double v) { return v >= -9223372036854775808.0 && v < 9223372036854775808.0; }

// nearbyint of v as int64; NaN and values outside int64 give the smallest int64.
std::int64_t rounded_or_min(double v) {
    const double r = std::nearbyint(v);
    return fits_int64(r) ? static_cast<std::int64_t>(r) : std::numeric_limits<std::int64_t>::min();
}

// Grid extents of a consistent scan (check_consistent has made them
// non-negative with a product equal to the row count).
std::uint64_t grid_lines(const zeb_header& h) { return static_cast<std::uint64_t>(h.nlines); }
std::uint64_t grid_cols(const zeb_header& h) { return static_cast<std::uint64_t>(h.scanspline); }

// New matrix whose row k is row perm[k] of m; rows beyond perm stay zero.
array2d<std::int8_t> permuted_rows(const array2d<std::int8_t>& m, const std::vector<std::uint64_t>& perm) {
    if (perm.size() > m.rows) throw std::invalid_argument("Permutation is longer than the number of signals.");
    for (std::uint64_t p : perm)
        if (p >= m.rows) throw std::out_of_range("scan index out of range");
    array2d<std::int8_t> out(m.rows, m.cols);
    if (m.cols > 0)
        for (std::size_t k = 0; k < perm.size(); ++k) std::memcpy(out.row(k), m.row(perm[k]), m.cols);
    return out;
}

template <typename T>
std::vector<T> permuted_values(const std::vector<T>& v, const std::vector<std::uint64_t>& perm) {
    std::vector<T> out(perm.size());
    for (std::size_t k = 0; k < perm.size(); ++k) out[k] = v[perm[k]];
    return out;
}

// What accumulate_starts will install: the new starts, and for every row
// whether it loses its samples. Checks everything first and changes nothing.
struct start_plan {
    std::vector<std::int32_t> starts;
    std::vector<unsigned char> zero_row;
};

start_plan plan_accumulation(const std::optional<std::vector<std::int32_t>>& existing,
                             const std::vector<std::int32_t>& rel, std::int64_t scanlen, std::int64_t new_length) {
    std::int64_t bound = 0;
    const bool bounded = checked_sub(scanlen, new_length, bound);
    if (bounded)
        for (std::int32_t v : rel)
            if (v != -1 && v > bound)
                throw std::invalid_argument("Start indices must be in the range [-1, " + std::to_string(bound) +
                                            "] for scan length " + std::to_string(scanlen) + " and new scan length " +
                                            std::to_string(new_length) + ".");
    start_plan plan;
    plan.zero_row.assign(rel.size(), 0);
    if (existing) {
        const std::vector<std::int32_t>& old = *existing;
        plan.starts.resize(rel.size());
        for (std::size_t j = 0; j < rel.size(); ++j) {
            if (rel[j] != -1 && old[j] != -1) {
                if (!checked_add(old[j], rel[j], plan.starts[j]))
                    throw std::overflow_error("Accumulated start index does not fit in int32.");
            } else {
                plan.starts[j] = -1;
                plan.zero_row[j] = 1;
            }
        }
    } else {
        plan.starts = rel;
        for (std::size_t j = 0; j < rel.size(); ++j) plan.zero_row[j] = rel[j] == -1;
    }
    return plan;
}

void zero_rows(array2d<std::int8_t>& m, const std::vector<unsigned char>& which) {
    if (m.cols == 0) return;
    for (std::size_t j = 0; j < which.size(); ++j)
        if (which[j]) std::memset(m.row(j), 0, m.cols);
}

}  // namespace

// ---- downsampling -------------------------------------------------------------

void zeb_scan::downsample(std::uint64_t factor, downsample_mode mode) {
    load();
    check_consistent();
    const std::uint64_t scanlen = static_cast<std::uint64_t>(header.scanlen);
    if (factor == 0) throw std::invalid_argument("Downsampling factor must be at least 1.");
    if (factor > scanlen) throw std::invalid_argument("Downsampling factor cannot be greater than scan length.");
    if (mode != downsample_mode::decimate && mode != downsample_mode::mean && mode != downsample_mode::median &&
        mode != downsample_mode::sample)
        throw std::invalid_argument("Invalid mode. Choose from 'decimate', 'mean', 'median', or 'sample'.");
    const std::size_t new_len = scanlen / factor;
    const std::size_t used = new_len * factor;
    const std::size_t n = data.rows;
    // decimate() would fail inside the region on inputs this short.
    if (mode == downsample_mode::decimate && factor >= 2 && n > 0 && used <= decimate_edge)
        throw std::invalid_argument("decimate: input too short");
    // factor <= scanlen, so it fits in int64.
    std::int64_t new_factor = 0;
    if (!checked_mul(header.downsample_factor, static_cast<std::int64_t>(factor), new_factor))
        throw std::overflow_error("downsample_factor does not fit in int64.");

    array2d<std::int8_t> out(n, new_len);
    const array2d<std::int8_t>& src = data;
    switch (mode) {
        case downsample_mode::decimate:
            parallel_rows(n, per_sample(used, row_costs::downsample_decimate), [&](std::size_t i) {
                const std::int8_t* row = src.row(i);
                std::vector<double> x(row, row + used);
                const std::vector<double> y = decimate(x, factor);
                std::int8_t* o = out.row(i);
                for (std::size_t j = 0; j < new_len; ++j) o[j] = saturate_int8(y[j]);
            });
            break;
        case downsample_mode::mean: {
            const double f = static_cast<double>(factor);
            parallel_rows(n, per_sample(used, row_costs::downsample_mean), [&](std::size_t i) {
                const std::int8_t* row = src.row(i);
                std::int8_t* o = out.row(i);
                for (std::size_t j = 0; j < new_len; ++j) {
                    double sum = 0.0;
                    for (std::size_t t = j * factor; t < (j + 1) * factor; ++t) sum += row[t];
                    o[j] = static_cast<std::int8_t>(static_cast<int>(sum / f));
                }
            });
            break;
        }
        case downsample_mode::median: {
            // Every thread works in its own copy of this buffer.
            const std::vector<double> zeros(factor, 0.0);
            const std::size_t hi = factor / 2;
            const row_cost cost = per_sample(used, row_costs::downsample_median);
            parallel_rows(n, cost, zeros, [&](std::vector<double>& buf, std::size_t i) {
                const std::int8_t* row = src.row(i);
                std::int8_t* o = out.row(i);
                for (std::size_t j = 0; j < new_len; ++j) {
                    const std::int8_t* seg = row + j * factor;
                    for (std::size_t t = 0; t < factor; ++t) buf[t] = seg[t];
                    std::nth_element(buf.begin(), buf.begin() + hi, buf.end());
                    double m = buf[hi];
                    if (factor % 2 == 0) {
                        // Everything before rank hi is not larger than it; the
                        // largest of those is rank hi - 1.
                        const double lo = *std::max_element(buf.begin(), buf.begin() + hi);
                        m = (lo + m) * 0.5;
                    }
                    o[j] = static_cast<std::int8_t>(static_cast<int>(m));
                }
            });
            break;
        }
        case downsample_mode::sample:
            for (std::size_t i = 0; i < n; ++i) {
                const std::int8_t* row = src.row(i);
                std::int8_t* o = out.row(i);
                for (std::size_t j = 0; j < new_len; ++j) o[j] = row[j * factor];
            }
            break;
    }

    std::optional<std::vector<std::int32_t>> new_starts;
    if (starts) {
        new_starts.emplace(starts->size());
        for (std::size_t k = 0; k < starts->size(); ++k) {
            const std::int32_t s = (*starts)[k];
            (*new_starts)[k] = s >= 0 ? static_cast<std::int32_t>(static_cast<std::uint64_t>(s) / factor) : -1;
        }
    }

    data = std::move(out);
    if (new_starts) starts = std::move(new_starts);
    header.samplerate = header.samplerate / static_cast<double>(factor);
    header.scanlen = static_cast<std::int64_t>(new_len);
    header.downsample_factor = new_factor;
}

zeb_scan zeb_scan::downsampled(std::uint64_t factor, downsample_mode mode) const {
    zeb_scan out = copy();
    out.downsample(factor, mode);
    return out;
}

// ---- rotation and mirroring -----------------------------------------------------

void zeb_scan::permute_signals(const std::vector<std::uint64_t>& perm) {
    load();
    data = permuted_rows(data, perm);
}

namespace {

// Moves the signals, labels and starts of a loaded, consistent s (one label
// and start per grid point, perm of one entry per row) by perm. The new labels
// and starts are built first; permute_signals then makes its checks and builds
// the new matrix before it installs it, and what is left cannot throw, so a
// failure changes nothing.
void apply_grid_permutation(zeb_scan& s, const std::vector<std::uint64_t>& perm) {
    std::vector<std::int8_t> new_labels = permuted_values(s.labels.labels, perm);
    std::optional<std::vector<std::int32_t>> new_starts;
    if (s.starts) new_starts = permuted_values(*s.starts, perm);
    s.permute_signals(perm);
    s.labels.labels = std::move(new_labels);
    if (new_starts) s.starts = std::move(new_starts);
}

}  // namespace

void zeb_scan::rotate(std::int32_t degrees) {
    load();
    check_consistent();
    int d = degrees % 360;
    if (d < 0) d += 360;
    if (d == 0) return;
    if (d != 90 && d != 180 && d != 270) throw std::invalid_argument("degrees must be 90, 180, or 270.");
    const std::uint64_t H = grid_lines(header);
    const std::uint64_t W = grid_cols(header);
    const std::uint64_t n = H * W;  // equals the row count
    std::vector<std::uint64_t> perm(n);
    if (d == 180) {
        for (std::uint64_t k = 0; k < n; ++k) perm[k] = n - 1 - k;
    } else {
        // New grid: W lines of H columns; new (r, c) at r * H + c.
        for (std::uint64_t r = 0; r < W; ++r)
            for (std::uint64_t c = 0; c < H; ++c) perm[r * H + c] = d == 90 ? (H - 1 - c) * W + r : c * W + (W - 1 - r);
    }
    apply_grid_permutation(*this, perm);
    if (d != 180) std::swap(header.nlines, header.scanspline);
}

zeb_scan zeb_scan::rotated(std::int32_t degrees) const {
    zeb_scan out = copy();
    out.rotate(degrees);
    return out;
}

void zeb_scan::mirror(mirror_axis axis) {
    load();
    check_consistent();
    if (axis != mirror_axis::x && axis != mirror_axis::y) throw std::invalid_argument("orientation must be 'x' or 'y'");
    const std::uint64_t H = grid_lines(header);
    const std::uint64_t W = grid_cols(header);
    std::vector<std::uint64_t> perm(H * W);
    for (std::uint64_t l = 0; l < H; ++l)
        for (std::uint64_t c = 0; c < W; ++c)
            perm[l * W + c] = axis == mirror_axis::x ? l * W + (W - 1 - c) : (H - 1 - l) * W + c;
    apply_grid_permutation(*this, perm);
}

zeb_scan zeb_scan::mirrored(mirror_axis axis) const {
    zeb_scan out = copy();
    out.mirror(axis);
    return out;
}

// ---- selections -------------------------------------------------------------------

zeb_scan zeb_scan::rectangle_select(std::int64_t line_start, std::int64_t line_end, std::int64_t col_start,
                                    std::int64_t col_end) const {
    load_source(*this);
    check_consistent();
    if (line_start < 0 || line_start >= line_end || line_end > header.nlines)
        throw std::invalid_argument("Line range out of bounds for nlines=" + std::to_string(header.nlines));
    if (col_start < 0 || col_start >= col_end || col_end > header.scanspline)
        throw std::invalid_argument("Column range out of bounds for cols=" + std::to_string(header.scanspline));
    const std::uint64_t W = grid_cols(header);
    const std::uint64_t L = static_cast<std::uint64_t>(line_end - line_start);
    const std::uint64_t C = static_cast<std::uint64_t>(col_end - col_start);
    const std::uint64_t n = L * C;  // at most the row count

    std::vector<std::uint64_t> rows;
    rows.reserve(n);
    for (std::uint64_t l = static_cast<std::uint64_t>(line_start); l < static_cast<std::uint64_t>(line_end); ++l)
        for (std::uint64_t c = static_cast<std::uint64_t>(col_start); c < static_cast<std::uint64_t>(col_end); ++c)
            rows.push_back(l * W + c);
    array2d<std::int8_t> out(n, data.cols);
    if (data.cols > 0)
        for (std::size_t k = 0; k < n; ++k) std::memcpy(out.row(k), data.row(rows[k]), data.cols);

    zeb_header h = header;
    h.nlines = static_cast<std::int64_t>(L);
    h.scanspline = static_cast<std::int64_t>(C);
    std::optional<std::vector<std::int32_t>> new_starts;
    if (starts) new_starts = permuted_values(*starts, rows);
    zeb_labels new_labels = labels.take(rows);
    return from_data(std::move(out), std::move(h), std::move(new_starts), std::move(new_labels));
}

void zeb_scan::rectangle_select_ip(std::int64_t line_start, std::int64_t line_end, std::int64_t col_start,
                                   std::int64_t col_end) {
    *this = rectangle_select(line_start, line_end, col_start, col_end);
}

zeb_scan zeb_scan::time_range_select(double start_time, double end_time) const {
    load_source(*this);
    check_consistent();
    const double dt = 1000.0 / header.samplerate;
    const double k = 1.0 / dt;
    const double t0 = static_cast<double>(header.tzero);
    const std::int64_t a = std::max<std::int64_t>(rounded_or_min((start_time - t0) * k), 0);
    const std::int64_t b = std::min<std::int64_t>(rounded_or_min((end_time - t0) * k), header.scanlen);
    // Compared rather than subtracted: b may be the smallest int64.
    if (b <= a)
        throw std::invalid_argument("Invalid time range [" + std::to_string(start_time) + ", " +
                                    std::to_string(end_time) + "] ns");
    const double new_t0 = std::nearbyint(dt * static_cast<double>(a) + t0);
    if (!fits_int64(new_t0)) throw std::overflow_error("tzero of the selected range does not fit in int64.");

    const std::size_t first = static_cast<std::size_t>(a);
    const std::size_t len = static_cast<std::size_t>(b - a);
    array2d<std::int8_t> out(data.rows, len);
    for (std::size_t i = 0; i < data.rows; ++i) std::memcpy(out.row(i), data.row(i) + first, len);

    zeb_header h = header;
    h.scanlen = b - a;
    h.tzero = static_cast<std::int64_t>(new_t0);
    return from_data(std::move(out), std::move(h), std::nullopt, labels);
}

void zeb_scan::time_range_select_ip(double start_time, double end_time) {
    *this = time_range_select(start_time, end_time);
}

// ---- threshold gating ----------------------------------------------------------------

void zeb_scan::accumulate_starts(const std::vector<std::int32_t>& relative_starts, std::int64_t new_length) {
    load();
    check_consistent();
    if (relative_starts.size() != data.rows) throw std::invalid_argument(starts_length_message);
    start_plan plan = plan_accumulation(starts, relative_starts, header.scanlen, new_length);
    zero_rows(data, plan.zero_row);
    starts = std::move(plan.starts);
}

void zeb_scan::zgate_ip(double threshold, std::int64_t length) {
    load();
    check_consistent();
    if (length < 1) throw std::invalid_argument("Length must be a positive integer.");
    if (header.scanlen < length) throw std::invalid_argument("Zgate length cannot be greater than scan length.");
    if (!(threshold >= 0.0 && threshold <= 1.0)) throw std::invalid_argument("Threshold must be between 0.0 and 1.0.");
    const double level = threshold * 127.0;
    const std::int64_t max_start = header.scanlen - length;
    // Relative starts are stored as int32.
    if (max_start > std::numeric_limits<std::int32_t>::max())
        throw std::overflow_error("Start indices do not fit in int32 for this scan length.");

    const std::size_t n = data.rows;
    const std::size_t scanlen = static_cast<std::size_t>(header.scanlen);
    const std::size_t len = static_cast<std::size_t>(length);
    std::vector<std::int32_t> rel(n, 0);
    array2d<std::int8_t> out(n, len);
    const array2d<std::int8_t>& src = data;
    parallel_rows(n, per_sample(scanlen, row_costs::zgate), [&](std::size_t i) {
        const std::int8_t* row = src.row(i);
        std::size_t j = 0;
        while (j < scanlen && static_cast<double>(std::abs(static_cast<int>(row[j]))) < level) ++j;
        if (j == scanlen) {
            rel[i] = -1;
            return;
        }
        const std::size_t p = std::min<std::size_t>(j, static_cast<std::size_t>(max_start));
        rel[i] = static_cast<std::int32_t>(p);
        std::memcpy(out.row(i), row + p, len);
    });

    start_plan plan = plan_accumulation(starts, rel, header.scanlen, length);
    zero_rows(out, plan.zero_row);

    // A start shared by every signal moves into tzero; when that shift cannot
    // be represented the starts are kept, which describes the same times.
    std::int64_t new_tzero = header.tzero;
    bool drop_starts = false;
    const std::vector<std::int32_t>& s = plan.starts;
    if (!s.empty() && s.front() >= 0 &&
        std::all_of(s.begin(), s.end(), [&](std::int32_t v) { return v == s.front(); })) {
        const double shift = std::nearbyint(static_cast<double>(s.front()) * 1000.0 / header.samplerate);
        std::int64_t shift_i = 0;
        if (fits_int64(shift)) {
            shift_i = static_cast<std::int64_t>(shift);
            // new_tzero keeps header.tzero when the sum does not fit.
            drop_starts = checked_add(header.tzero, shift_i, new_tzero);
        }
    }

    data = std::move(out);
    if (drop_starts)
        starts.reset();
    else
        starts = std::move(plan.starts);
    header.tzero = new_tzero;
    header.scanlen = length;
}

zeb_scan zeb_scan::zgate_copy(double threshold, std::int64_t length) const {
    zeb_scan out = copy();
    out.zgate_ip(threshold, length);
    return out;
}

}  // namespace tarvik
