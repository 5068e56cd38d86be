// The submodule `io`: the .h5zeb and .h5zebd files as plain arrays, header and
// label objects, without going through ZEBScan.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "module/convert.hpp"
#include "module/numpy.hpp"
#include "module/registrars.hpp"
#include "module/sequence.hpp"
#include "tarvik/dataset.hpp"
#include "tarvik/h5zeb.hpp"
#include "tarvik/h5zebd.hpp"

namespace tarvik::py {

namespace {

// Docstring for read_h5zeb; the order it gives, data, header, labels then starts, is the order in
// which read_h5zeb_py builds its tuple.
const char* read_h5zeb_doc =
    "Read a .h5zeb file.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str\n"
    "    Path to the .h5zeb file.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(data, header, labels, starts) : tuple\n"
    "    The int8 signal array (n_signals, scanlen), the header, the labels and the per-scan start indices "
    "(or None).";

// Reads the whole file into memory with read_h5zeb and turns each part into a Python object. The
// returned tuple always has four elements; an absent starts table shows up as None in the last
// one.
nb::tuple read_h5zeb_py(const path_arg& path) {
    h5zeb_contents c = read_h5zeb(path.path());
    nb::object starts = nb::none();
    // The starts table is optional in the file. Only when it is present is it converted; otherwise
    // the None set just above stays in place.
    if (c.starts) starts = to_numpy(std::move(*c.starts));
    // Labels and header are moved into new Python objects under the move policy. After these two
    // lines c no longer holds them, so they must not be read from c again.
    nb::object labels = nb::cast(std::move(c.labels), nb::rv_policy::move);
    nb::object header = nb::cast(std::move(c.header), nb::rv_policy::move);
    nb::object data = to_numpy(std::move(c.data));
    return nb::make_tuple(data, header, labels, starts);
}

// The starts handle may be None; the nb::arg(...).none() in bind_io lets None through to here.
void write_h5zeb_py(const path_arg& path, nb::handle data, const zeb_header& header, const zeb_labels& zeblabels,
                    nb::handle starts) {
    // Everything is copied out of Python before the file is touched.
    const array2d<std::int8_t> matrix = int8_matrix(data, "data");
    // starts_from_python returns an optional, so a None starts argument reaches write_h5zeb as an
    // empty optional rather than an empty table.
    const std::optional<std::vector<std::int32_t>> st = starts_from_python(starts, "write_h5zeb");
    // Local copies of the bound label and header objects, made before the write, as the comment
    // above requires.
    const zeb_labels labels(zeblabels);
    const zeb_header h(header);
    write_h5zeb(path.path(), matrix, h, labels, st);
}

// Same result as ZEBDataset.load: every row is a training row, the test list is empty and shuffled
// is false.
zeb_dataset read_h5zebd_py(const path_arg& path) { return zeb_dataset::load(path.path()); }

// Converts the path sequence first, then delegates to convert_h5zeb_to_h5zebd. Unlike
// ZEBDataset.convert_from_paths, it returns nothing and does not load the output.
void convert_py(const checked_sequence<path_arg>& input_paths, const path_arg& output_path, float pad_value,
                std::optional<bool> unsupervised) {
    const std::vector<std::filesystem::path> inputs = file_paths(input_paths);
    convert_h5zeb_to_h5zebd(inputs, output_path.path(), pad_value, unsupervised);
}

}  // namespace

// Registers the four io functions. Each nb::sig replaces the generated signature, and .none() on
// starts and unsupervised lets them default to None.
void bind_io(nb::module_& m) {
    m.def("read_h5zeb", &read_h5zeb_py, nb::arg("path"),
          nb::sig("def read_h5zeb(path: str) -> tuple[numpy.typing.NDArray[numpy.int8], ZEBHeader, ZEBLabels, "
                  "numpy.typing.NDArray[numpy.int32] | None]"),
          read_h5zeb_doc);
    m.def("write_h5zeb", &write_h5zeb_py, nb::arg("path"), nb::arg("data"), nb::arg("header"), nb::arg("zeblabels"),
          nb::arg("starts").none() = nb::none(),
          nb::sig("def write_h5zeb(path: str, data: numpy.typing.NDArray[numpy.int8], header: ZEBHeader, "
                  "zeblabels: ZEBLabels, starts: collections.abc.Sequence[int] | None = None) -> None"),
          "Write an int8 signal array plus header, labels and optional starts to a .h5zeb file.");
    m.def("read_h5zebd", &read_h5zebd_py, nb::arg("path"), nb::sig("def read_h5zebd(path: str) -> ZEBDataset"),
          "Read a .h5zebd file as a :class:`ZEBDataset`.");
    m.def("convert_h5zeb_to_h5zebd", &convert_py, nb::arg("input_paths"), nb::arg("output_path"),
          nb::arg("pad_value") = 0.0f, nb::arg("unsupervised").none() = nb::none(),
          nb::sig("def convert_h5zeb_to_h5zebd(input_paths: collections.abc.Sequence[str], output_path: str, "
                  "pad_value: float = 0.0, unsupervised: bool | None = None) -> None"),
          "Convert one or more .h5zeb files into a .h5zebd dataset, padding to the longest scan length.");
}

}  // namespace tarvik::py
