#include "tarvik/h5zeb.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "data/scan_checks.hpp"
#include "io/chunk_read.hpp"
#include "io/chunk_write.hpp"
#include "io/file_replacement.hpp"
#include "io/h5_error.hpp"
#include "io/h5_layout.hpp"
#include "io/h5_open.hpp"
#include "io/h5zeb_scan.hpp"
#include "io/held_file.hpp"
#include "io/read_budget.hpp"
#include "tarvik/checked.hpp"

namespace tarvik {

namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 13> fixed_attribute_names = {
    "scanspline",       "nlines",     "interpolated", "scanlen",       "samplerate",         "tzero",
    "quality",          "resolution", "mode",         "transducer_in", "transducer_through", "cellid",
    "downsample_factor"};

// HDF5 finds an attribute by name (or index) with a walk over all attributes of
// an object stored the default way, so reading n of them costs n * n: a header
// is held to a count that reads in a few hundredths of a second. The thirteen
// fixed attributes leave room for thousands of extra entries.
constexpr std::size_t max_header_attributes = 4096;
const std::string too_many_attributes =
    "'header' group has more than " + std::to_string(max_header_attributes) + " attributes";

// Attributes of older files that carry nothing the header keeps.
bool is_skipped_attribute(const std::string& name) {
    return name == "version" || name == "bytes_p_sample" || name == "headerlen";
}

// A file that fails (a full disk) stops the header right after the attribute
// whose write found it failed: strings may be large, and what is written after
// a failure is kept in memory.
class header_writer {
public:
    explicit header_writer(const H5::Group& g) : g_(g), held_(held_file_of(g.getId())) {}

    template <typename T>
    void scalar(const std::string& name, const H5::PredType& type, T value) const {
        H5::Attribute attr = g_.createAttribute(name, type, H5::DataSpace(H5S_SCALAR));
        attr.write(type, &value);
        checked();
    }
    void flag(const std::string& name, bool value) const {
        scalar(name, H5::PredType::NATIVE_UINT8, static_cast<std::uint8_t>(value ? 1 : 0));
    }
    void text(const std::string& name, const std::string& value) const {
        write_string_attribute(g_, name, value);
        checked();
    }

private:
    void checked() const {
        if (held_ != nullptr) held_->check();
    }

    const H5::Group& g_;
    const held_file* held_;
};

void write_header_attributes(const H5::Group& g, const zeb_header& h) {
    using H5::PredType;
    const header_writer w(g);
    w.scalar("scanspline", PredType::NATIVE_INT64, h.scanspline);
    w.scalar("nlines", PredType::NATIVE_INT64, h.nlines);
    w.flag("interpolated", h.interpolated);
    w.scalar("scanlen", PredType::NATIVE_INT64, h.scanlen);
    w.scalar("samplerate", PredType::NATIVE_DOUBLE, h.samplerate);
    w.scalar("tzero", PredType::NATIVE_INT64, h.tzero);
    w.flag("quality", h.quality);
    w.scalar("resolution", PredType::NATIVE_DOUBLE, h.resolution);
    w.text("mode", h.mode);
    w.text("transducer_in", h.transducer_in);
    w.text("transducer_through", h.transducer_through);
    w.text("cellid", h.cellid);
    w.scalar("downsample_factor", PredType::NATIVE_INT64, h.downsample_factor);
    for (const auto& [key, value] : h.extra) {
        std::visit(
            [&, &key = key](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::int64_t>)
                    w.scalar(key, PredType::NATIVE_INT64, v);
                else if constexpr (std::is_same_v<V, double>)
                    w.scalar(key, PredType::NATIVE_DOUBLE, v);
                else if constexpr (std::is_same_v<V, bool>)
                    w.flag(key, v);
                else
                    w.text(key, v);
            },
            value);
    }
}

// What the writers and the readers say of a header string longer than
// max_header_string_bytes.
std::string long_header_string(const std::string& name) {
    return "Header attribute holds a string longer than " + std::to_string(max_header_string_bytes) + " bytes: " + name;
}

// A string as the file stores it: up to its first zero byte, at most
// max_header_string_bytes of it; else std::invalid_argument
// long_header_string(name).
void check_header_string(const std::string& name, const std::string& text) {
    if (std::min(text.find('\0'), text.size()) > max_header_string_bytes)
        throw std::invalid_argument(long_header_string(name));
}

// HDF5 stores an attribute's name, type and dataspace in one message of the
// object header, which holds at most 64 KiB: this HDF5 (1.10) stores a string
// attribute of a 65,471-byte name and no longer one. The bound leaves room for
// the larger messages other versions may write.
constexpr std::size_t max_header_name_bytes = 65000;

// A name longer than max_header_name_bytes is refused with its first bytes
// only (cut where a UTF-8 character starts): it may be long.
void check_header_name(const std::string& name) {
    if (name.size() <= max_header_name_bytes) return;
    std::size_t shown = 40;
    while (shown > 0 && (static_cast<unsigned char>(name[shown]) & 0xC0) == 0x80) --shown;
    throw std::invalid_argument("Header attribute name longer than " + std::to_string(max_header_name_bytes) +
                                " bytes: " + name.substr(0, shown) + "...");
}

// A key as Python shows it, quoted, for a message: control bytes escaped, at
// most 80 bytes of it (cut where a UTF-8 character starts).
std::string quoted_key(const std::string& key) {
    constexpr std::size_t most = 80;
    std::size_t shown = std::min(key.size(), most);
    if (shown < key.size())
        while (shown > 0 && (static_cast<unsigned char>(key[shown]) & 0xC0) == 0x80) --shown;
    std::string out = "'";
    for (std::size_t i = 0; i < shown; ++i) {
        const auto c = static_cast<unsigned char>(key[i]);
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + (shown < key.size() ? "'..." : "'");
}

// An HDF5 name ends at its first zero byte: a key holding one would be stored
// cut short (or clash, after the file is made, with another cut to the same).
void check_header_key_bytes(const std::string& key) {
    if (key.find('\0') != std::string::npos)
        throw std::invalid_argument("header extra key " + quoted_key(key) +
                                    " holds a NUL byte, which the name of an attribute cannot hold");
}

// Extra keys HDF5 would refuse only after the file has been created, or store
// otherwise than they are, and headers the readers would refuse.
void check_header(const zeb_header& h, const std::string& prefix) {
    if (h.extra.size() > max_header_attributes - fixed_attribute_names.size())
        throw std::runtime_error(prefix + ": " + too_many_attributes);
    check_header_string("mode", h.mode);
    check_header_string("transducer_in", h.transducer_in);
    check_header_string("transducer_through", h.transducer_through);
    check_header_string("cellid", h.cellid);
    for (const auto& [key, value] : h.extra) {
        if (key.empty()) throw std::runtime_error(prefix + ": header extra key is empty");
        check_header_name(key);
        check_header_key_bytes(key);
        for (const char* fixed : fixed_attribute_names)
            if (key == fixed)
                throw std::runtime_error(prefix + ": header extra key clashes with a fixed attribute: " + key);
        if (const auto* text = std::get_if<std::string>(&value)) check_header_string(key, *text);
    }
}

// ---- reading the header -------------------------------------------------------------

file_error not_valid_integer(const std::string& name) {
    return file_error("Header attribute is not a valid integer: " + name);
}

// A double converted into an integer or flag member: truncated toward zero; a
// NaN, an infinity or a value outside int64 is refused rather than converted.
std::int64_t double_to_int64(double d, const std::string& name) {
    // -2^63 is exact in double; 2^63 is the first value beyond int64.
    constexpr double lo = -9223372036854775808.0;
    constexpr double hi = 9223372036854775808.0;
    const double t = std::trunc(d);
    if (!(t >= lo && t < hi)) throw not_valid_integer(name);
    return static_cast<std::int64_t>(t);
}

// Every string of a header (and every name of its attributes) is charged to the
// file's budget as this object.
const std::string header_object = "'header' group";

// An integer attribute, or an enumeration (h5py's bools) by the integer type
// beneath it, read through the 64-bit type of its sign, which holds every value
// of it exactly; a value beyond int64, or a type wider than 64 bits, is refused
// rather than clamped as HDF5's conversion would.
std::int64_t read_integer_attribute(const H5::Attribute& attr, const H5::DataType& stored, const std::string& name) {
    const h5_id super(stored.getClass() == H5T_ENUM ? H5Tget_super(stored.getId()) : H5I_INVALID_HID);
    const hid_t type = super ? super.get() : stored.getId();
    const H5T_sign_t sign = H5Tget_sign(type);
    const std::size_t size = H5Tget_size(type);
    if (sign == H5T_SGN_ERROR || size == 0 || size > 8) throw not_valid_integer(name);
    if (sign == H5T_SGN_NONE && size == 8) {
        std::uint64_t v = 0;
        attr.read(H5::PredType::NATIVE_UINT64, &v);
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw not_valid_integer(name);
        return static_cast<std::int64_t>(v);
    }
    std::int64_t v = 0;
    attr.read(H5::PredType::NATIVE_INT64, &v);
    return v;
}

// The value of an attribute, converted by the class of its stored type.
extra_value read_attribute_value(const H5::Attribute& attr, const std::string& name, read_budget& budget) {
    const H5::DataType stored = attr.getDataType();
    switch (stored.getClass()) {
        case H5T_FLOAT: {
            double v = 0.0;
            attr.read(H5::PredType::NATIVE_DOUBLE, &v);
            return v;
        }
        case H5T_STRING:
            return read_string_attribute(attr, max_header_string_bytes, long_header_string(name), budget,
                                         header_object);
        case H5T_INTEGER:
        case H5T_ENUM:
            return read_integer_attribute(attr, stored, name);
        default:
            throw file_error("Header attribute is neither a number nor a string: " + name);
    }
}

std::int64_t as_int64(const extra_value& v, const std::string& name) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* d = std::get_if<double>(&v)) return double_to_int64(*d, name);
    return 0;
}

double as_double(const extra_value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&v)) return *d;
    return 0.0;
}

// The names of every attribute of an object, in one pass: opening attributes
// by index costs HDF5 time that grows with their number each, and so a header
// of many attributes would take quadratic time.
std::vector<std::string> attribute_names(const H5::H5Object& object) {
    struct collected {
        std::vector<std::string> names;
        bool failed = false;
    } out;
    const auto collect = [](hid_t, const char* name, const H5A_info_t*, void* data) noexcept -> herr_t {
        auto* c = static_cast<collected*>(data);
        try {
            c->names.emplace_back(name);
            return 0;
        } catch (...) {
            // No exception may cross HDF5's C frames; a positive value stops
            // the iteration without an HDF5 error.
            c->failed = true;
            return 1;
        }
    };
    hsize_t index = 0;
    if (H5Aiterate2(object.getId(), H5_INDEX_NAME, H5_ITER_NATIVE, &index, collect, &out) < 0)
        throw H5::AttributeIException("attribute_names", "H5Aiterate2 failed");
    if (out.failed) throw std::bad_alloc();
    return std::move(out.names);
}

zeb_header read_header_attributes(const H5::Group& group, read_budget& budget) {
    zeb_header h;
    if (static_cast<std::size_t>(group.getNumAttrs()) > max_header_attributes) throw file_error(too_many_attributes);
    const std::vector<std::string> names = attribute_names(group);
    for (const std::string& name : names) budget.charge_verbatim(name.size(), header_object);
    for (const std::string& name : names) {
        if (is_skipped_attribute(name)) continue;
        const H5::Attribute attr = group.openAttribute(name);
        // Every attribute is read into a one-value buffer, so it must hold exactly one.
        if (attr.getSpace().getSimpleExtentNpoints() != 1)
            throw file_error("Header attribute must hold one value: " + name);
        extra_value v = read_attribute_value(attr, name, budget);

        if (name == "scanspline")
            h.scanspline = as_int64(v, name);
        else if (name == "nlines")
            h.nlines = as_int64(v, name);
        else if (name == "scanlen")
            h.scanlen = as_int64(v, name);
        else if (name == "tzero")
            h.tzero = as_int64(v, name);
        else if (name == "downsample_factor")
            h.downsample_factor = as_int64(v, name);
        else if (name == "samplerate")
            h.samplerate = as_double(v);
        else if (name == "resolution")
            h.resolution = as_double(v);
        else if (name == "interpolated")
            h.interpolated = as_int64(v, name) != 0;
        else if (name == "quality")
            h.quality = as_int64(v, name) != 0;
        else if (name == "mode" || name == "transducer_in" || name == "transducer_through" || name == "cellid") {
            if (auto* s = std::get_if<std::string>(&v)) {
                std::string& member = name == "mode"                 ? h.mode
                                      : name == "transducer_in"      ? h.transducer_in
                                      : name == "transducer_through" ? h.transducer_through
                                                                     : h.cellid;
                member = std::move(*s);
            }
        } else {
            h.extra.insert_or_assign(name, std::move(v));
        }
    }
    return h;
}

// ---- reading labels and starts ----------------------------------------------------------

// n is the row count of "data". Counts are checked before anything sized from
// the file is allocated: "labels" holds no value or one per row.
zeb_labels read_h5zeb_labels(const H5::Group& location, std::uint64_t n, read_budget& budget) {
    if (!location.nameExists("labels")) return zeb_labels::create_unlabeled(n);
    const H5::DataSet ds = open_dataset(location, "labels");
    const std::uint64_t count = dataset_points(ds);
    if (count != 0 && count != n) throw std::invalid_argument(labels_length_message);
    std::vector<std::int8_t> values = read_labels_dataset(ds, count, budget);
    std::vector<std::string> names = read_label_names(location, budget);
    if (values.empty()) return zeb_labels::create_unlabeled(n);
    return zeb_labels(std::move(values), std::move(names));
}

// "starts", when present, holds no value or one per row.
std::optional<std::vector<std::int32_t>> read_starts(const H5::Group& location, std::uint64_t n, read_budget& budget) {
    if (!location.nameExists("starts")) return std::nullopt;
    const H5::DataSet ds = open_dataset(location, "starts");
    if (ds.getTypeClass() != H5T_INTEGER) throw file_error("'starts' dataset must hold integers");
    const std::uint64_t count = dataset_points(ds);
    if (count != 0 && count != n) throw std::invalid_argument(starts_length_message);
    return read_int32_dataset(ds, "starts", budget);
}

// The "data" dataset of a file, with its two extents.
struct data_dataset {
    H5::DataSet dataset;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
};

data_dataset open_data(const H5::H5File& file) {
    data_dataset d;
    d.dataset = open_dataset(file, "data");
    const H5::DataSpace space = d.dataset.getSpace();
    // Not rewrapped: the message is the same for every reader and path.
    if (space.getSimpleExtentNdims() != 2) throw std::runtime_error("'data' dataset must be 2-D");
    hsize_t dims[2] = {0, 0};
    space.getSimpleExtentDims(dims);
    d.rows = dims[0];
    d.cols = dims[1];
    // HDF5 converts any integer or float type to int8; anything else would only
    // fail once the signals are read, which for a lazy scan is much later.
    check_numeric(d.dataset, "data");
    return d;
}

// Everything but the signal values: header, "data" (opened), labels and starts.
struct h5zeb_parts {
    zeb_header header;
    data_dataset data;
    zeb_labels labels;
    std::optional<std::vector<std::int32_t>> starts;
};

// Everything is charged to one budget of the file, the signal matrix too when
// it stays on disk: a lazy scan refuses what an eager read would.
h5zeb_parts read_parts(const H5::H5File& file, data_check check, read_budget& budget) {
    h5zeb_parts p;
    {
        const H5::Group g = open_group(file, "header");
        p.header = read_header_attributes(g, budget);
    }
    p.data = open_data(file);
    if (check) check(p.header, p.data.rows, p.data.cols);
    budget.charge_values(saturating_mul(p.data.rows, p.data.cols), 1, "data");
    p.labels = read_h5zeb_labels(file, p.data.rows, budget);
    p.starts = read_starts(file, p.data.rows, budget);
    return p;
}

// Every signal of "data", inflated on the team straight into a matrix that is
// not zero-filled first: the read writes every element. The matrix is charged
// to the budget already; what the read holds besides is charged as it runs.
array2d<std::int8_t> read_whole_matrix(const H5::DataSet& ds, std::uint64_t rows, std::uint64_t cols,
                                       read_budget& budget) {
    array2d<std::int8_t> out = array2d<std::int8_t>::uninitialized(rows, cols);
    if (out.size() > 0) read_all(ds, H5::PredType::NATIVE_INT8, out.data(), "data", budget);
    return out;
}

// Opens the file under op's error prefix, reads everything but the signal
// values, and hands both to finish, which makes the result, with the file's
// budget.
template <typename Finish>
auto read_file(const fs::path& path, const char* op, data_check check, Finish&& finish) {
    check_path_extension(path, {".h5zeb"});
    const std::string prefix = h5_prefix(op, path);
    return run_h5(prefix, [&] {
        const H5::H5File file = open_file_readonly(path, prefix);
        read_budget budget(file);
        h5zeb_parts parts = read_parts(file, check, budget);
        return finish(file, std::move(parts), budget);
    });
}

// A result with the header, labels and starts of p moved in.
template <typename Contents>
Contents with_metadata(h5zeb_parts& p) {
    Contents c;
    c.header = std::move(p.header);
    c.labels = std::move(p.labels);
    c.starts = std::move(p.starts);
    return c;
}

}  // namespace

std::string lower_extension(const fs::path& path) {
    std::string ext = path.filename().extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

void check_path_extension(const fs::path& path, const std::vector<std::string>& allowed) {
    const std::string ext = lower_extension(path);
    if (std::find(allowed.begin(), allowed.end(), ext) != allowed.end()) return;
    throw std::invalid_argument("Unsupported file extension for path: " + path.string());
}

void write_h5zeb(const fs::path& path, const array2d<std::int8_t>& data, const zeb_header& header,
                 const zeb_labels& labels, const std::optional<std::vector<std::int32_t>>& starts) {
    check_path_extension(path, {".h5zeb"});
    const std::string prefix = h5_prefix("write_h5zeb", path);
    check_header(header, prefix);
    // The counts the readers demand, so that nothing is written that they refuse.
    if (!labels.labels.empty() && labels.labels.size() != data.rows) throw std::invalid_argument(labels_length_message);
    if (starts && !starts->empty() && starts->size() != data.rows) throw std::invalid_argument(starts_length_message);
    check_label_names(labels.label_names);
    replace_file(path, prefix, [&](const H5::H5File& file) {
        {
            const H5::Group g = file.createGroup("header");
            write_header_attributes(g, header);
        }
        write_matrix_dataset(file, "data", data, H5::PredType::NATIVE_INT8);
        write_labels(file, labels.labels, labels.label_names);
        if (starts) write_vector_dataset(file, "starts", starts->data(), starts->size(), H5::PredType::NATIVE_INT32);
    });
}

void lazy_file_closer::operator()(lazy_file* file) const noexcept { delete file; }

h5zeb_contents read_h5zeb(const fs::path& path, data_check check) {
    return read_file(path, "read_h5zeb", check, [](const H5::H5File&, h5zeb_parts p, read_budget& budget) {
        h5zeb_contents c = with_metadata<h5zeb_contents>(p);
        c.data = read_whole_matrix(p.data.dataset, p.data.rows, p.data.cols, budget);
        return c;
    });
}

namespace {

h5zeb_lazy_contents read_lazily(const fs::path& path, const char* op, data_check check) {
    return read_file(path, op, check, [](const H5::H5File& file, h5zeb_parts p, read_budget&) {
        h5zeb_lazy_contents c = with_metadata<h5zeb_lazy_contents>(p);
        // Copies of the handles: HDF5 keeps both open after ours close.
        c.lazy = std::make_unique<lazy_source>();
        c.lazy->file.reset(new lazy_file{file, p.data.dataset});
        c.lazy->rows = p.data.rows;
        c.lazy->cols = p.data.cols;
        return c;
    });
}

}  // namespace

h5zeb_lazy_contents read_h5zeb_lazy(const fs::path& path, data_check check) {
    return read_lazily(path, "read_h5zeb_lazy", check);
}

h5zeb_lazy_contents read_h5zeb_all_but_signals(const fs::path& path, data_check check) {
    return read_lazily(path, "read_h5zeb", check);
}

h5zeb_contents read_h5zeb(const fs::path& path) { return read_h5zeb(path, nullptr); }

h5zeb_lazy_contents read_h5zeb_lazy(const fs::path& path) { return read_h5zeb_lazy(path, nullptr); }

array2d<std::int8_t> read_lazy_signals(const lazy_source& source, const std::string& prefix) {
    return run_h5(prefix, [&] {
        // The scan's invariants were checked against the extents recorded at
        // opening; read only if the dataset still has them.
        const H5::DataSet& dataset = source.file->dataset;
        const H5::DataSpace space = dataset.getSpace();
        hsize_t dims[2] = {0, 0};
        const bool same_rank = space.getSimpleExtentNdims() == 2;
        if (same_rank) space.getSimpleExtentDims(dims);
        if (!same_rank || dims[0] != source.rows || dims[1] != source.cols)
            throw file_error("'data' dataset changed since the file was opened");
        read_budget budget(source.file->file);
        budget.charge_values(saturating_mul(source.rows, source.cols), 1, "data");
        return read_whole_matrix(dataset, source.rows, source.cols, budget);
    });
}

array2d<std::int8_t> read_h5zeb_rows(const fs::path& path, std::uint64_t start, std::uint64_t count) {
    const std::string prefix = h5_prefix("read_h5zeb_rows", path);
    return run_h5(prefix, [&] {
        const H5::H5File file = open_file_readonly(path, prefix);
        const data_dataset d = open_data(file);
        // Written so that start + count cannot wrap around.
        if (count > d.rows || start > d.rows - count)
            throw std::invalid_argument("read_h5zeb_rows: range out of bounds");
        // What is allocated below must be held by the file, as for the other readers.
        read_budget budget(file);
        budget.charge_values(saturating_mul(count, d.cols), 1, "data");
        // Only the chunks that hold the rows are read and inflated.
        array2d<std::int8_t> out = array2d<std::int8_t>::uninitialized(count, d.cols);
        if (out.size() > 0) read_rows(d.dataset, H5::PredType::NATIVE_INT8, out.data(), start, count, "data", budget);
        return out;
    });
}

}  // namespace tarvik
