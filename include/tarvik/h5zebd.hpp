// The .h5zebd file: one pooled dataset as an HDF5 file, and the converter that
// builds one from many .h5zeb files.
//
// Root datasets, in writing order: "X" (float32, signals x padded length),
// "labels" (int8), "label_names" (fixed-length strings), "cube_shapes" (int32,
// cubes x 2), "cube_resolutions" (double), "scanlens" (int32), "unsupervised"
// (uint8 scalar) and, when present, "Z" and "V" (float32). The extension must
// be ".h5zebd" exactly (case-sensitive). HDF5 failures leave these functions as
// std::runtime_error "op(path): detail"; the library's own errors pass unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "tarvik/array.hpp"
#include "tarvik/labels.hpp"

namespace tarvik {

// What reading a .h5zebd file yields; the dataset builds itself from it.
struct zeb_dataset_contents {
    array2d<float> X;
    std::optional<zeb_labels> labels;
    std::vector<std::pair<std::int32_t, std::int32_t>> cube_shapes;  // (nlines, scanspline)
    std::vector<double> cube_resolutions;                            // um per pixel
    std::vector<std::int32_t> scanlens;                              // samples before padding
    bool unsupervised = false;
    std::optional<array2d<float>> Z;
    std::optional<array2d<float>> V;
};

// Replaces the file at path. The file is written beside the target under a
// temporary name and renamed over it only when complete, so a failed write
// leaves an existing file as it was. Without labels, "labels" holds -1 once per
// row of X and "label_names" is empty. The lengths of X, the labels and the
// tables are not compared.
void write_h5zebd(const std::filesystem::path& path, const array2d<float>& X, const std::optional<zeb_labels>& labels,
                  const std::vector<std::pair<std::int32_t, std::int32_t>>& cube_shapes,
                  const std::vector<double>& cube_resolutions, const std::vector<std::int32_t>& scanlens,
                  bool unsupervised, const std::optional<array2d<float>>& Z, const std::optional<array2d<float>>& V);

// Reads every object the file holds; absent objects give X 0 x 0, empty tables,
// unsupervised false and no Z or V. Labels are kept only when the flag is false
// and "labels" holds values; an absent "scanlens" gives the column count of X
// once per cube.
zeb_dataset_contents read_h5zebd(const std::filesystem::path& path);

// Pools the .h5zeb inputs into one .h5zebd file: their signals as float rows
// padded with pad_value to the longest scan length, their labels merged by name
// and their per-cube tables. Reads each input twice and holds one at a time.
// Every argument and input is checked before the output file is touched; a
// failure leaves an existing output file as it was.
void convert_h5zeb_to_h5zebd(const std::vector<std::filesystem::path>& input_paths,
                             const std::filesystem::path& output_path, float pad_value,
                             std::optional<bool> unsupervised);

}  // namespace tarvik
