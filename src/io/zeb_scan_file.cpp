// The scan's own file members: opening a .h5zeb file (eagerly or lazily),
// loading the signals of a lazy scan and writing the scan back.
#include <stdexcept>
#include <utility>

#include "data/scan_checks.hpp"
#include "io/h5zeb_scan.hpp"
#include "tarvik/h5zeb.hpp"
#include "tarvik/scan.hpp"

namespace tarvik {

namespace fs = std::filesystem;

zeb_scan::zeb_scan(const std::string& path, bool mmap) : zeb_scan() { *this = from_file(fs::path(path), mmap); }

zeb_scan zeb_scan::from_file(const fs::path& path, bool mmap) {
    if (lower_extension(path) != ".h5zeb") throw std::invalid_argument("File format not supported: " + path.string());
    zeb_scan result;
    if (!mmap) {
        h5zeb_contents c = read_h5zeb(path, check_data_extents);
        result = from_data(std::move(c.data), std::move(c.header), std::move(c.starts), std::move(c.labels));
    } else {
        h5zeb_lazy_contents c = read_h5zeb_lazy(path, check_data_extents);
        check_scan_parts(c.header, c.lazy->rows, c.lazy->cols, &c.labels, c.starts);
        result.header = std::move(c.header);
        result.labels = std::move(c.labels);
        result.starts = std::move(c.starts);
        result.lazy = std::move(c.lazy);
    }
    result.path = path.string();
    return result;
}

void zeb_scan::load() {
    if (!lazy) return;
    data = read_lazy_signals(*lazy, "load(" + path + ")");
    lazy.reset();
}

void zeb_scan::to_h5zeb(const fs::path& out) {
    load();
    if (lower_extension(out) != ".h5zeb") throw std::invalid_argument("Output path must end with .h5zeb");
    // Never write a file that the readers would refuse.
    check_consistent();
    write_h5zeb(out, data, header, labels, starts);
}

}  // namespace tarvik
