// The dataset's own file members: saving it as a .h5zebd file and loading one.
#include <numeric>

#include "tarvik/dataset.hpp"
#include "tarvik/h5zebd.hpp"

namespace tarvik {

namespace fs = std::filesystem;

void zeb_dataset::save(const fs::path& path) const {
    write_h5zebd(path, X, labels, cube_shapes, cube_resolutions, scanlens, unsupervised, Z, V);
}

zeb_dataset zeb_dataset::load(const fs::path& path) {
    // The reader has checked that the labels and cube tables describe X.
    zeb_dataset_contents c = read_h5zebd(path);
    zeb_dataset d;
    d.X = std::move(c.X);
    d.labels = std::move(c.labels);
    d.cube_shapes = std::move(c.cube_shapes);
    d.cube_resolutions = std::move(c.cube_resolutions);
    d.scanlens = std::move(c.scanlens);
    d.unsupervised = c.unsupervised;
    d.Z = std::move(c.Z);
    d.V = std::move(c.V);
    d.pad_value = 0.0f;
    // Every row is a training row, in order, as in a dataset built from scans.
    d.train_indices.resize(d.X.rows);
    std::iota(d.train_indices.begin(), d.train_indices.end(), std::int64_t{0});
    d.test_indices.clear();
    d.shuffled = false;
    return d;
}

}  // namespace tarvik
