// The pooled dataset: construction from scans and the pooling rule it shares
// with the converter, preprocessing of X, spatial records, cube extraction and
// the label operations (its file members: src/io/zeb_dataset_file.cpp).
#include "tarvik/dataset.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "data/pooling.hpp"
#include "signal/parallel.hpp"
#include "signal/row_costs.hpp"
#include "tarvik/checked.hpp"
#include "tarvik/preprocessing.hpp"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

const char* const no_cube_tables_message = "This dataset has no cube tables. Spatial records are not available.";

// Rows of one cube as the table gives them; false for a negative extent.
bool cube_rows(const std::pair<std::int32_t, std::int32_t>& shape, std::uint64_t& rows) {
    if (shape.first < 0 || shape.second < 0) return false;
    rows = static_cast<std::uint64_t>(shape.first) * static_cast<std::uint64_t>(shape.second);
    return true;
}

// The first row of cube idx and its row count. The tables are public members,
// so they are re-checked here rather than trusted: a block that does not lie
// inside the source's rows is refused before anything is read.
void cube_block(const std::vector<std::pair<std::int32_t, std::int32_t>>& shapes, std::int32_t idx,
                std::size_t source_rows, const char* source, std::uint64_t& offset, std::uint64_t& count) {
    if (idx < 0 || static_cast<std::size_t>(idx) >= shapes.size()) throw std::out_of_range("cube index out of range");
    const auto refuse = [&] {
        throw std::out_of_range("cube " + std::to_string(idx) + " does not fit the rows of " + source);
    };
    offset = 0;
    for (std::size_t c = 0; c < static_cast<std::size_t>(idx); ++c) {
        std::uint64_t rows = 0;
        if (!cube_rows(shapes[c], rows) || !checked_add(offset, rows, offset)) refuse();
    }
    std::uint64_t end = 0;
    if (!cube_rows(shapes[static_cast<std::size_t>(idx)], count) || !checked_add(offset, count, end) ||
        end > source_rows)
        refuse();
}

array3d<float> extract_cube(const std::vector<std::pair<std::int32_t, std::int32_t>>& shapes, std::int32_t idx,
                            const array2d<float>& m, const char* source) {
    std::uint64_t offset = 0, count = 0;
    cube_block(shapes, idx, m.rows, source, offset, count);
    const auto& shape = shapes[static_cast<std::size_t>(idx)];
    array3d<float> out(static_cast<std::size_t>(shape.first), static_cast<std::size_t>(shape.second), m.cols);
    if (out.size() != 0)
        std::memcpy(out.storage.data(), m.row(static_cast<std::size_t>(offset)), out.size() * sizeof(float));
    return out;
}

// An array2d with elements of its own, also when the source borrows them.
array2d<float> owned_copy(const array2d<float>& m) {
    if (m.owns()) return m;
    array2d<float> out(m.rows, m.cols);
    if (out.size() != 0) std::memcpy(out.storage.data(), m.data(), out.size() * sizeof(float));
    return out;
}

std::optional<array2d<float>> owned_copy(const std::optional<array2d<float>>& m) {
    if (!m) return std::nullopt;
    return owned_copy(*m);
}

std::vector<std::int64_t> all_rows(std::size_t rows) {
    std::vector<std::int64_t> out(rows);
    for (std::size_t i = 0; i < rows; ++i) out[i] = static_cast<std::int64_t>(i);
    return out;
}

}  // namespace

zeb_dataset::zeb_dataset(std::vector<zeb_scan> handlers, float pad, std::optional<bool> unsup) {
    if (handlers.empty()) throw std::invalid_argument("ZEBDataset must be initialized with at least one ZEBHandler.");

    // Every scan is loaded and checked before X is allocated, so a failing
    // scan costs no conversion.
    std::vector<zeb_labels> cube_labels;
    cube_labels.reserve(handlers.size());
    std::size_t total_rows = 0;
    std::size_t maxlen = 0;
    for (std::size_t c = 0; c < handlers.size(); ++c) {
        zeb_scan& s = handlers[c];
        s.load();
        // The empty-label message comes first, whatever the other checks say.
        zeb_labels lab = s.labels.copy();
        // The header, labels and starts are public: the matrix must be what the
        // header says before rows(s) x len(s) samples are read from it.
        s.check_consistent();
        const std::int32_t nlines = table_value(s.header.nlines, c);
        const std::int32_t cols = table_value(s.header.scanspline, c);
        const std::int32_t len = table_value(s.header.scanlen, c);
        const std::size_t rows = s.data.rows;  // nlines x scanspline, by check_consistent

        cube_shapes.emplace_back(nlines, cols);
        cube_resolutions.push_back(s.header.resolution);
        scanlens.push_back(len);
        cube_labels.push_back(std::move(lab));
        if (!checked_add(total_rows, rows, total_rows))
            throw std::overflow_error("array2d: rows*cols overflows size_t");
        maxlen = std::max(maxlen, static_cast<std::size_t>(len));
    }

    // Each scan's int8 rows are converted straight into their place in X, on
    // the team (each thread first-touches the rows it fills), and the scan's
    // samples are released as soon as they are in: no float copy of a cube is
    // ever made, so the peak stays near the size of X.
    pad_value = pad;
    X = array2d<float>::uninitialized(total_rows, maxlen);
    const float fill = pad_value;
    std::size_t row0 = 0;
    for (zeb_scan& s : handlers) {
        const std::size_t len = s.data.cols;
        const array2d<std::int8_t>& src = s.data;
        parallel_rows(src.rows, per_sample(maxlen, row_costs::pooling),
                      [&](std::size_t j) { widen_row(src.row(j), len, X.row(row0 + j), maxlen, fill); });
        row0 += src.rows;
        s.data = array2d<std::int8_t>();
    }

    unsupervised = resolve_unsupervised(cube_labels, unsup);
    if (!unsupervised) labels = pool_labels(cube_labels);

    train_indices = all_rows(X.rows);
    test_indices.clear();
    shuffled = false;
}

bool resolve_unsupervised(const std::vector<zeb_labels>& cube_labels, std::optional<bool> unsupervised) {
    if (unsupervised) {
        if (*unsupervised) return true;
        for (std::size_t i = 0; i < cube_labels.size(); ++i)
            if (!cube_labels[i].is_labeled())
                throw std::invalid_argument("Cube " + std::to_string(i) +
                                            " is unlabeled but dataset is supervised. Either set "
                                            "unsupervised=true or ensure all cubes have labels.");
        return false;
    }
    return std::any_of(cube_labels.begin(), cube_labels.end(), [](const zeb_labels& l) { return !l.is_labeled(); });
}

zeb_labels pool_labels(const std::vector<zeb_labels>& cube_labels) {
    if (cube_labels.empty()) throw std::invalid_argument("pool_labels: no cubes");
    if (cube_labels.size() == 1) return cube_labels.front().copy();
    return zeb_labels::merge_labels(cube_labels);
}

zeb_dataset::zeb_dataset(const zeb_dataset& o)
    : X(owned_copy(o.X)),
      labels(o.labels),
      cube_shapes(o.cube_shapes),
      cube_resolutions(o.cube_resolutions),
      scanlens(o.scanlens),
      pad_value(o.pad_value),
      unsupervised(o.unsupervised),
      Z(owned_copy(o.Z)),
      V(owned_copy(o.V)),
      train_indices(o.train_indices),
      test_indices(o.test_indices),
      shuffled(o.shuffled) {}

zeb_dataset& zeb_dataset::operator=(const zeb_dataset& o) {
    if (this != &o) {
        zeb_dataset tmp(o);
        *this = std::move(tmp);
    }
    return *this;
}

zeb_dataset zeb_dataset::copy() const { return zeb_dataset(*this); }

std::vector<spatial_record> zeb_dataset::spatial_records() const {
    // A dataset loaded from a file without cube tables cannot place its rows.
    if (cube_shapes.empty() && X.rows > 0) throw std::runtime_error(no_cube_tables_message);
    // Every cube needs its resolution; checked before the result is reserved.
    if (cube_resolutions.size() < cube_shapes.size())
        throw std::out_of_range("cube_resolutions does not cover every cube");
    for (const auto& shape : cube_shapes)
        if (shape.first < 0 || shape.second < 0) throw std::out_of_range("cube_shapes holds a negative extent");
    std::vector<spatial_record> out;
    out.reserve(X.rows);
    for (std::size_t c = 0; c < cube_shapes.size(); ++c) {
        const auto cols = static_cast<std::uint64_t>(cube_shapes[c].second);
        const std::uint64_t count = static_cast<std::uint64_t>(cube_shapes[c].first) * cols;
        const double scale = cube_resolutions[c] * 0.001;
        for (std::uint64_t j = 0; j < count; ++j) {
            spatial_record r;
            r.idx = static_cast<std::int32_t>(c);
            r.x = static_cast<float>(static_cast<double>(j % cols) * scale);
            r.y = static_cast<float>(static_cast<double>(j / cols) * scale);
            out.push_back(r);
        }
    }
    return out;
}

void zeb_dataset::preprocess(const std::string& strategy, const preprocess_params& p) {
    array2d<float> result;
    if (strategy == "lp") {
        if (p.cutoff <= 0 || p.fs <= 0) throw std::invalid_argument("'cutoff' and 'fs' are required for 'lp'.");
        result = lp(X, p.cutoff, p.fs);
    } else if (strategy == "bp") {
        if (p.cutoff_low <= 0 || p.cutoff_high <= 0 || p.fs <= 0)
            throw std::invalid_argument("'cutoff_low', 'cutoff_high' and 'fs' are required for 'bp'.");
        result = bp(X, p.cutoff_low, p.cutoff_high, p.fs);
    } else if (strategy == "normalize") {
        result = normalize(X, p.mode);
    } else if (strategy == "savgol") {
        result = savgol(X, p.window_length, p.polyorder);
    } else if (strategy == "medfilt") {
        result = medfilt(X, p.kernel_size);
    } else if (strategy == "gate") {
        result = gate(X, p.start, p.end);
    } else if (strategy == "detrend") {
        result = detrend(X);
    } else if (strategy == "envelope") {
        result = envelope(X);
    } else if (strategy == "moving_average") {
        result = moving_average(X, p.window);
    } else {
        throw std::invalid_argument("Unknown preprocess strategy: " + strategy);
    }
    X = std::move(result);
}

array3d<float> zeb_dataset::get_cube_X(std::int32_t idx) const { return extract_cube(cube_shapes, idx, X, "X"); }

array3d<float> zeb_dataset::get_cube_Z(std::int32_t idx) const {
    if (!Z) throw std::runtime_error("Z has not been built yet.");
    return extract_cube(cube_shapes, idx, *Z, "Z");
}

array3d<float> zeb_dataset::get_cube_V(std::int32_t idx) const {
    if (!V) throw std::runtime_error("V has not been set.");
    return extract_cube(cube_shapes, idx, *V, "V");
}

array2d<std::int8_t> zeb_dataset::get_cube_labels(std::int32_t idx) const {
    const zeb_labels& merged = merged_labels();
    std::uint64_t offset = 0, count = 0;
    cube_block(cube_shapes, idx, merged.labels.size(), "labels", offset, count);
    const auto& shape = cube_shapes[static_cast<std::size_t>(idx)];
    array2d<std::int8_t> out(static_cast<std::size_t>(shape.first), static_cast<std::size_t>(shape.second));
    if (count != 0) std::memcpy(out.storage.data(), merged.labels.data() + offset, static_cast<std::size_t>(count));
    return out;
}

const zeb_labels& zeb_dataset::merged_labels() const {
    if (!labels) throw std::runtime_error(unsupervised_message);
    return *labels;
}

zeb_labels& zeb_dataset::merged_labels() {
    if (!labels) throw std::runtime_error(unsupervised_message);
    return *labels;
}

std::size_t zeb_dataset::num_classes() const { return merged_labels().num_classes(); }

std::map<std::string, std::size_t> zeb_dataset::class_distribution() const {
    return merged_labels().class_distribution();
}

std::vector<std::int8_t> zeb_dataset::to_binary(label_selector positive) const {
    return merged_labels().to_binary(positive);
}

array2d<float> zeb_dataset::to_one_hot() const { return merged_labels().to_one_hot(); }

void zeb_dataset::relabel(const label_mapping& mapping) { merged_labels().relabel(mapping); }

}  // namespace tarvik
