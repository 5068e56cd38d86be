// The converter: many .h5zeb files pooled into one .h5zebd file, one input in
// memory at a time.
#include "tarvik/h5zebd.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "data/pooling.hpp"
#include "data/scan_checks.hpp"
#include "io/chunk_write.hpp"
#include "io/file_replacement.hpp"
#include "io/h5_error.hpp"
#include "io/h5_layout.hpp"
#include "io/h5zeb_scan.hpp"
#include "io/h5zebd_layout.hpp"
#include "tarvik/checked.hpp"
#include "tarvik/dataset.hpp"
#include "tarvik/h5zeb.hpp"

namespace tarvik {

namespace fs = std::filesystem;

namespace {

// What pass 1 learns of one input.
struct input_shape {
    std::uint64_t rows = 0;
    std::int32_t cols = 0;
};

// Pass 2: each input read again and its rows, widened to float and padded,
// compressed into the chunks of X on the team. Chunks of X do not end where
// inputs do: the rows of a chunk that the next input completes wait, already
// widened, in `carry`. One input is in memory at a time.
void write_pooled_rows(const H5::DataSet& x, const std::vector<fs::path>& inputs,
                       const std::vector<input_shape>& shapes, std::uint64_t total, std::uint64_t width,
                       float pad_value, const std::string& prefix) {
    const chunk_writer writer(x, "X");
    const std::uint64_t per_chunk = writer.chunk_rows();
    std::vector<float> carry;  // rows carry_begin .. offset - 1, widened
    std::uint64_t carry_begin = 0;
    std::uint64_t offset = 0;  // first row of the current input
    std::uint64_t next = 0;    // first chunk not yet written
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const input_shape& s = shapes[i];
        const h5zeb_contents scan = read_h5zeb(inputs[i], check_data_extents);
        // X was sized from pass 1; a file that changed since cannot be placed.
        if (scan.data.rows != s.rows || scan.data.cols != static_cast<std::size_t>(s.cols))
            throw std::runtime_error(prefix + ": input changed during the conversion: " + inputs[i].string());
        const std::uint64_t end_row = offset + s.rows;
        const auto row_into = [&](std::uint64_t r, float* dst) {
            if (r >= total)
                std::fill(dst, dst + width, 0.0f);  // past the end of X, in its last chunk
            else if (r < offset)
                std::copy_n(carry.data() + (r - carry_begin) * width, width, dst);
            else
                widen_row(scan.data.row(static_cast<std::size_t>(r - offset)), scan.data.cols, dst, width, pad_value);
        };
        const std::uint64_t ready = i + 1 == inputs.size() ? writer.chunks() : end_row / per_chunk;
        writer.write(next, ready, [&](std::uint64_t c, chunk_writer::scratch& own) -> const std::uint8_t* {
            std::uint8_t* chunk = own.get();
            auto* rows = reinterpret_cast<float*>(chunk);
            for (std::uint64_t k = 0; k < per_chunk; ++k) row_into(c * per_chunk + k, rows + k * width);
            return chunk;
        });
        next = std::max(next, ready);
        // The rows of the chunk the next input completes.
        const std::uint64_t begin = std::min(next * per_chunk, end_row);
        std::vector<float> kept(static_cast<std::size_t>((end_row - begin) * width));
        for (std::uint64_t r = begin; r < end_row; ++r) row_into(r, kept.data() + (r - begin) * width);
        carry = std::move(kept);
        carry_begin = begin;
        offset = end_row;
    }
}

}  // namespace

void convert_h5zeb_to_h5zebd(const std::vector<fs::path>& input_paths, const fs::path& output_path, float pad_value,
                             std::optional<bool> unsupervised) {
    if (!has_dataset_extension(output_path)) throw std::invalid_argument("Output path must end with .h5zebd");
    if (input_paths.empty()) throw std::invalid_argument("At least one input path is required.");
    for (const fs::path& p : input_paths)
        if (p.filename().extension().string() != ".h5zeb")
            throw std::invalid_argument("Input path must be a .h5zeb file: " + p.string());

    // Pass 1: every size, table and label list, without the signals. Read with
    // the scan's check, each input's header agrees with its signals, and its
    // labels number one per signal, so the tables describe the rows of X.
    std::vector<input_shape> shapes;
    std::vector<std::pair<std::int32_t, std::int32_t>> cube_shapes;
    std::vector<double> cube_resolutions;
    std::vector<std::int32_t> scanlens;
    std::vector<zeb_labels> cube_labels;
    shapes.reserve(input_paths.size());
    for (const fs::path& p : input_paths) {
        h5zeb_lazy_contents scan = read_h5zeb_all_but_signals(p, check_data_extents);
        const std::int32_t nlines = table_value(scan.header.nlines, p);
        const std::int32_t cols = table_value(scan.header.scanspline, p);
        const std::int32_t len = table_value(static_cast<std::int64_t>(scan.lazy->cols), p);
        shapes.push_back({scan.lazy->rows, len});
        scanlens.push_back(len);
        cube_shapes.emplace_back(nlines, cols);
        cube_resolutions.push_back(scan.header.resolution);
        cube_labels.push_back(std::move(scan.labels));
    }

    std::uint64_t total = 0;
    for (const input_shape& s : shapes)
        if (!checked_add(total, s.rows, total))
            throw std::invalid_argument("Inputs hold too many signals for one dataset.");
    std::int32_t maxlen = 0;
    for (std::int32_t len : scanlens) maxlen = std::max(maxlen, len);
    const std::uint64_t width = static_cast<std::uint64_t>(maxlen);

    const zeb_labels merged = pool_labels(cube_labels);
    const bool flag = resolve_unsupervised(cube_labels, unsupervised);
    cube_labels.clear();
    cube_labels.shrink_to_fit();
    check_label_names(merged.label_names);

    const std::string prefix = h5_prefix("convert_h5zeb_to_h5zebd", output_path);
    replace_file(output_path, prefix, [&](const H5::H5File& file) {
        {
            const H5::DataSet x = create_matrix_dataset(file, "X", total, width, H5::PredType::NATIVE_FLOAT);
            if (total > 0 && width > 0) write_pooled_rows(x, input_paths, shapes, total, width, pad_value, prefix);
        }
        write_labels(file, merged.labels, merged.label_names);
        write_tables(file, cube_shapes, cube_resolutions, scanlens, flag);
    });
}

}  // namespace tarvik
