// What the .h5zebd writer and the converter share of the file's layout.
#pragma once

#include <H5Cpp.h>

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

namespace tarvik {

// Whether path ends with ".h5zebd", compared exactly (unlike .h5zeb).
bool has_dataset_extension(const std::filesystem::path& path);

// The per-cube tables ("cube_shapes", "cube_resolutions", "scanlens") and the
// "unsupervised" flag below location, in that order.
void write_tables(const H5::Group& location, const std::vector<std::pair<std::int32_t, std::int32_t>>& cube_shapes,
                  const std::vector<double>& cube_resolutions, const std::vector<std::int32_t>& scanlens,
                  bool unsupervised);

}  // namespace tarvik
