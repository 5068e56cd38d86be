// A pooled training set: the signals of any number of scans ("cubes") as one
// float matrix padded to a common length, the per-cube tables that say where
// each row came from, the merged labels and the bookkeeping of a learning
// pipeline (train/test rows, optional feature matrix Z and extra vectors V).
//
// Row layout of X: the rows of cube c form one contiguous block starting at the
// sum of nlines x cols of the cubes before it; within a block row j is grid line
// j / cols, column j % cols (the scan's own order). A row holds the cube's
// scanlen samples, then pad_value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvik/array.hpp"
#include "tarvik/labels.hpp"
#include "tarvik/scan.hpp"

namespace tarvik {

// What the label operations of a dataset without merged labels throw, as
// std::runtime_error.
inline constexpr const char* unsupervised_message = "This dataset is unsupervised. Labels are not available.";

// Where a row of X lies: its cube and its grid position in mm.
struct spatial_record {
    std::int32_t idx = 0;
    float x = 0.0f;  // grid column x resolution
    float y = 0.0f;  // grid line x resolution
};

// Parameters of one preprocessing strategy; each strategy reads its own fields.
struct preprocess_params {
    double cutoff = 0.0;              // "lp"
    double cutoff_low = 0.0;          // "bp"
    double cutoff_high = 0.0;         // "bp"
    double fs = 0.0;                  // "lp", "bp"
    std::string mode = "minmax";      // "normalize"
    std::uint64_t window_length = 5;  // "savgol"
    std::uint64_t polyorder = 2;      // "savgol"
    std::uint64_t kernel_size = 3;    // "medfilt"
    std::uint64_t start = 0;          // "gate"
    std::uint64_t end = 0;            // "gate"
    std::uint64_t window = 5;         // "moving_average"
};

struct zeb_dataset {
    array2d<float> X;                                                // always owns its elements
    std::optional<zeb_labels> labels;                                // one per row of X; absent when unsupervised
    std::vector<std::pair<std::int32_t, std::int32_t>> cube_shapes;  // (nlines, scanspline)
    std::vector<double> cube_resolutions;                            // um per pixel
    std::vector<std::int32_t> scanlens;                              // samples before padding
    float pad_value = 0.0f;
    bool unsupervised = false;
    std::optional<array2d<float>> Z;
    std::optional<array2d<float>> V;
    std::vector<std::int64_t> train_indices;
    std::vector<std::int64_t> test_indices;
    bool shuffled = false;

    // Pools the scans in order (lazy ones are loaded). unsupervised true drops
    // the labels, false requires every cube to be labeled, none makes the
    // dataset unsupervised when any cube is unlabeled. Throws
    // std::invalid_argument for no scans, an empty label vector, a scan that
    // does not match its header or an unlabeled cube of a supervised dataset.
    zeb_dataset(std::vector<zeb_scan> handlers, float pad_value, std::optional<bool> unsupervised);

    // Deep: every buffer is duplicated.
    zeb_dataset(const zeb_dataset& other);
    zeb_dataset& operator=(const zeb_dataset& other);
    zeb_dataset(zeb_dataset&& other) noexcept = default;
    zeb_dataset& operator=(zeb_dataset&& other) noexcept = default;
    ~zeb_dataset() = default;

    zeb_dataset copy() const;

    // Writes X, the labels, the tables, the flag, Z and V (not pad_value, the
    // indices or shuffled).
    void save(const std::filesystem::path& path) const;
    // Reads a .h5zebd file; pad_value 0, every row for training, no test rows,
    // not shuffled. The labels and the cube tables must agree with the rows of
    // X, else std::runtime_error; a file without any cube table loads, and then
    // has no cubes.
    static zeb_dataset load(const std::filesystem::path& path);

    // One record per row of X, from the cube tables alone; std::runtime_error
    // "This dataset has no cube tables. Spatial records are not available." when
    // X has rows but there are no tables.
    std::vector<spatial_record> spatial_records() const;

    // Replaces X by one primitive of tarvik/preprocessing.hpp ("lp", "bp",
    // "normalize", "savgol", "medfilt", "gate", "detrend", "envelope",
    // "moving_average", matched exactly). X is unchanged when it throws.
    void preprocess(const std::string& strategy, const preprocess_params& params);

    // The rows of cube idx as (nlines, cols, columns of the source); a copy.
    // std::out_of_range "cube index out of range" for a bad index.
    array3d<float> get_cube_X(std::int32_t idx) const;
    array3d<float> get_cube_Z(std::int32_t idx) const;  // "Z has not been built yet."
    array3d<float> get_cube_V(std::int32_t idx) const;  // "V has not been set."
    array2d<std::int8_t> get_cube_labels(std::int32_t idx) const;

    // Forwarded to the merged labels; std::runtime_error unsupervised_message
    // without them.
    std::size_t num_classes() const;
    std::map<std::string, std::size_t> class_distribution() const;
    std::vector<std::int8_t> to_binary(label_selector positive) const;
    array2d<float> to_one_hot() const;
    void relabel(const label_mapping& mapping);

    // The merged labels; std::runtime_error unsupervised_message without them.
    const zeb_labels& merged_labels() const;

private:
    zeb_dataset() = default;
    zeb_labels& merged_labels();
};

// ---- the pooling rule, shared with convert_h5zeb_to_h5zebd ----------------------

// Whether a pool of cubes with these labels is unsupervised: given true, it is;
// not given, it is when any cube is unlabeled (all -1); given false, every cube
// must be labeled, else std::invalid_argument "Cube <i> is unlabeled but dataset
// is supervised. ..." names the first unlabeled cube.
bool resolve_unsupervised(const std::vector<zeb_labels>& cube_labels, std::optional<bool> unsupervised);

// The labels of a pool: a copy of a single cube's labels, else all of them
// merged by name in cube order. Throws std::invalid_argument for an empty list.
zeb_labels pool_labels(const std::vector<zeb_labels>& cube_labels);

}  // namespace tarvik
