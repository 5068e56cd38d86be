/*
 * Builds, copies, moves and checks zeb_scan values and gives indexed access to their signals and
 * time axes. from_data checks the header, labels and starts against the signal matrix before it
 * installs anything. Copies load the source's lazily held signals through a const reference, then
 * copy the members other than the lazy source, so the copy holds its signals in data. Members that
 * index signals or replace labels load first, while n_signals and check_consistent read the lazy
 * source's extents when one is open, without loading.
 */
#include "tarvik/scan.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include "data/scan_internal.hpp"
#include "tarvik/checked.hpp"
#include "tarvik/h5zeb.hpp"

namespace tarvik {

void check_data_extents(const zeb_header& header, std::uint64_t rows, std::uint64_t cols) {
    std::uint64_t grid = 0;
    // Negative extents are refused before the casts to unsigned. For example, nlines 3 and
    // scanspline 4 need exactly 12 rows, and cols must equal scanlen.
    if (header.nlines < 0 || header.scanspline < 0 || header.scanlen < 0 ||
        !checked_mul(static_cast<std::uint64_t>(header.nlines), static_cast<std::uint64_t>(header.scanspline), grid) ||
        grid != rows || static_cast<std::uint64_t>(header.scanlen) != cols)
        throw std::invalid_argument(data_mismatch_message);
}

void check_scan_parts(const zeb_header& header, std::uint64_t rows, std::uint64_t cols, const zeb_labels* labels,
                      const std::optional<std::vector<std::int32_t>>& starts) {
    check_data_extents(header, rows, cols);
    if (labels && labels->labels.size() != rows) throw std::invalid_argument(labels_length_message);
    if (starts && starts->size() != rows) throw std::invalid_argument(starts_length_message);
}

void load_source(const zeb_scan& source) { const_cast<zeb_scan&>(source).load(); }

zeb_scan::zeb_scan() = default;

zeb_scan zeb_scan::from_data(array2d<std::int8_t> data, zeb_header header,
                             std::optional<std::vector<std::int32_t>> starts, std::optional<zeb_labels> labels) {
    // Runs before anything is moved, so a refused part leaves the arguments untouched. Absent
    // labels are passed as null and skip the length check.
    check_scan_parts(header, data.rows, data.cols, labels ? &*labels : nullptr, starts);
    zeb_scan s;
    // Absent labels become unlabeled ones sized to the row count, so labels always has one entry
    // per row after from_data.
    s.labels = labels ? std::move(*labels) : zeb_labels::create_unlabeled(data.rows);
    s.data = std::move(data);
    s.header = std::move(header);
    s.starts = std::move(starts);
    return s;
}

zeb_scan::zeb_scan(const zeb_scan& other) : zeb_scan() {
    // The source is loaded first so that other.data holds the signals. This copy's lazy source
    // stays empty.
    load_source(other);
    data = other.data;
    header = other.header;
    labels = other.labels;
    starts = other.starts;
    path = other.path;
}

zeb_scan& zeb_scan::operator=(const zeb_scan& other) {
    assign(other);
    return *this;
}

zeb_scan::zeb_scan(zeb_scan&& other) noexcept = default;

zeb_scan& zeb_scan::operator=(zeb_scan&& other) noexcept {
    if (this != &other) {
        data = std::move(other.data);
        header = std::move(other.header);
        labels = std::move(other.labels);
        starts = std::move(other.starts);
        path = std::move(other.path);
        lazy = std::move(other.lazy);  // closes this scan's former source
    }
    return *this;
}

// Members go in reverse order: the lazy source (dataset, then file) first.
zeb_scan::~zeb_scan() = default;

zeb_scan zeb_scan::copy() const { return zeb_scan(*this); }

void zeb_scan::assign(const zeb_scan& other) {
    if (this == &other) return;
    // Loading first makes other.data the full matrix, even when other still reads its signals
    // lazily.
    load_source(other);
    // Copy everything first, so a failed copy leaves this scan as it was.
    array2d<std::int8_t> new_data = other.data;
    zeb_header new_header = other.header;
    zeb_labels new_labels = other.labels;
    std::optional<std::vector<std::int32_t>> new_starts = other.starts;
    std::string new_path = other.path;
    data = std::move(new_data);
    header = std::move(new_header);
    labels = std::move(new_labels);
    starts = std::move(new_starts);
    path = std::move(new_path);
    // This scan now holds copied signals in data, so any former lazy source is dropped.
    lazy.reset();
}

// Read from the open lazy source without loading, so counting signals costs no read.
std::uint64_t zeb_scan::n_signals() const noexcept { return lazy ? lazy->rows : data.rows; }

std::span<std::int8_t> zeb_scan::scan(std::uint64_t index) {
    load();
    if (index >= data.rows) throw std::out_of_range("scan index out of range");
    return {data.row(index), data.cols};
}

std::span<std::int8_t> zeb_scan::scan(std::uint64_t line, std::uint64_t col) {
    load();
    // The header may have been changed since the scan was built; stay inside
    // the matrix whatever it says.
    const std::uint64_t nlines = header.nlines > 0 ? static_cast<std::uint64_t>(header.nlines) : 0;
    const std::uint64_t ncols = header.scanspline > 0 ? static_cast<std::uint64_t>(header.scanspline) : 0;
    std::uint64_t row = 0;
    if (line >= nlines || col >= ncols || !checked_mul(line, ncols, row) || !checked_add(row, col, row) ||
        row >= data.rows)
        throw std::out_of_range("scan index out of range");
    return {data.row(row), data.cols};
}

std::vector<double> zeb_scan::time(std::optional<std::uint64_t> index) const {
    // Without an index or without starts, the whole axis from the first sample is returned.
    if (!index || !starts) return header.time(0, -1);
    if (*index >= starts->size()) throw std::out_of_range("scan index out of range");
    const std::int64_t s = (*starts)[*index];
    // A start of 0 or -1 also gives the axis from sample 0.
    if (s <= 0) return header.time(0, -1);
    std::int64_t end = 0;
    // On overflow the end saturates at the largest int64.
    if (!checked_add(header.scanlen, s, end)) end = std::numeric_limits<std::int64_t>::max();
    return header.time(s, end);
}

void zeb_scan::check_consistent() const {
    // Uses the lazy source's column count when one is open, so the check works without loading.
    check_scan_parts(header, n_signals(), lazy ? lazy->cols : data.cols, &labels, starts);
}

void zeb_scan::set_labels(zeb_labels new_labels) {
    load();
    if (new_labels.labels.size() != data.rows) throw std::invalid_argument(labels_length_message);
    if (!new_labels.label_names.empty() && !new_labels.labels.empty()) {
        // Sign-extended, then unsigned: a largest label of -1 needs no name, one
        // below -1 a count no list reaches.
        const std::uint64_t needed = static_cast<std::uint64_t>(static_cast<std::int64_t>(new_labels.max_label())) + 1;
        if (new_labels.label_names.size() < needed)
            throw std::invalid_argument("Length of label_names must be greater than the maximum label index.");
    }
    // Runs after the length checks, so labels is replaced only when every check passes.
    new_labels.verify_integrity();
    labels = std::move(new_labels);
}

void zeb_scan::set_labels(std::vector<std::int8_t> values, std::vector<std::string> names) {
    set_labels(zeb_labels(std::move(values), std::move(names)));
}

}  // namespace tarvik
