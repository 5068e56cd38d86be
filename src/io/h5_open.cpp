#include "io/h5_open.hpp"
#include "io/read_budget.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "tarvik/checked.hpp"

// H5Dget_num_chunks, which tells written chunks from unwritten ones.
#if !H5_VERSION_GE(1, 10, 5)
#error "HDF5 1.10.5 or newer is required"
#endif

namespace tarvik {

namespace fs = std::filesystem;

H5::H5File open_file_readonly(const fs::path& path, const std::string& prefix) {
    struct stat st {};
    // stat follows symbolic links.
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        throw std::runtime_error(prefix + ": " + system_reason(err));
    }
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(prefix + ": not a regular file");
        // HDF5 tells only that it failed to open a file that is not one of its own.
#if H5_VERSION_GE(1, 12, 0)
    const htri_t is_hdf5 = H5Fis_accessible(path.c_str(), H5P_DEFAULT);
#else
    const htri_t is_hdf5 = H5Fis_hdf5(path.c_str());
#endif
    if (is_hdf5 <= 0) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            throw std::runtime_error(prefix + ": " + system_reason(err));
        }
        ::close(fd);
        throw std::runtime_error(prefix + ": not an HDF5 file");
    }
    return H5::H5File(path.string(), H5F_ACC_RDONLY);
}

namespace {

// Set by the traversal callback below when HDF5 was about to follow an external
// link; read right after the open that it made fail.
thread_local bool external_link_refused = false;

herr_t refuse_external_link(const char*, const char*, const char*, const char*, unsigned*, hid_t, void*) {
    external_link_refused = true;
    return -1;
}

std::string stored_outside(const std::string& name, const char* kind) {
    return "'" + name + "' " + kind + " is stored outside the file";
}

// The link itself: it must exist, and a hard or soft link stays in this file;
// an external (or user-defined) one would make HDF5 open another file.
void check_link(const H5::Group& location, const std::string& name, const char* kind) {
    const hid_t loc = location.getId();
    if (H5Lexists(loc, name.c_str(), H5P_DEFAULT) <= 0) throw file_error("'" + name + "' " + kind + " is missing");
    H5L_info_t info;
    if (H5Lget_info(loc, name.c_str(), &info, H5P_DEFAULT) < 0) return;
    if (info.type != H5L_TYPE_HARD && info.type != H5L_TYPE_SOFT) throw file_error(stored_outside(name, kind));
}

// Runs an open whose link access properties carry refuse_external_link: a soft
// link that leads through an external link fails there, before another file is
// opened, and is reported as stored outside.
template <typename Open>
auto open_in_this_file(const std::string& name, const char* kind, Open&& open) {
    external_link_refused = false;
    return expect_h5_failure(std::forward<Open>(open), [&] {
        // The link exists (check_link), so what fails is the object: one of
        // another kind, or one that cannot be read.
        const bool outside = std::exchange(external_link_refused, false);
        return outside ? stored_outside(name, kind) : "'" + name + "' " + kind + " cannot be opened";
    });
}

// Makes the link access property list plist (of any access class) refuse
// external links; the caller's property list object owns it.
void refuse_external_links(hid_t plist) {
    if (H5Pset_elink_cb(plist, refuse_external_link, nullptr) < 0)
        throw H5::PropListIException("refuse_external_links", "H5Pset_elink_cb failed");
}

// A chunk larger than max_unbacked_chunk_bytes must be covered by the bytes
// the dataset stores, as a whole file read is by its budget. stored is a
// 64-bit size, so the bound is exact.
bool backed_by(wide_count bytes, std::uint64_t stored) {
    return bytes <= wide_count{stored} * max_inflation + (std::uint64_t{1} << 20);
}

// Bytes of one chunk of a chunked dataset.
wide_count chunk_bytes(const H5::DataSet& ds, const H5::DSetCreatPropList& dcpl) {
    hsize_t dims[H5S_MAX_RANK];
    const int rank = dcpl.getChunk(H5S_MAX_RANK, dims);
    wide_count bytes = ds.getDataType().getSize();
    for (int i = 0; i < rank && i < H5S_MAX_RANK; ++i) bytes = saturating_mul(bytes, wide_count{dims[i]});
    return bytes;
}

// The uncompressed bytes of the chunks that were written.
wide_count written_chunk_bytes(const H5::DataSet& ds, wide_count chunk) {
    const H5::DataSpace space = ds.getSpace();
    hsize_t written = 0;
    if (H5Dget_num_chunks(ds.getId(), space.getId(), &written) < 0)
        throw H5::DataSetIException("written_chunk_bytes", "H5Dget_num_chunks failed");
    return saturating_mul(wide_count{written}, chunk);
}

// What HDF5 allocates to read any part of a chunked dataset is one chunk.
void check_chunks(const H5::DataSet& ds, const H5::DSetCreatPropList& dcpl, const std::string& name) {
    const wide_count chunk = chunk_bytes(ds, dcpl);
    if (chunk <= max_unbacked_chunk_bytes) return;
    const wide_count declared = saturating_mul(wide_count{dataset_points(ds)}, wide_count{ds.getDataType().getSize()});
    if (declared == 0) return;  // nothing is ever read from an empty dataset
    if (chunk > declared) throw file_error("'" + name + "' dataset has chunks larger than the dataset itself");
    if (!backed_by(written_chunk_bytes(ds, chunk), ds.getStorageSize()))
        throw file_error("'" + name + "' dataset has chunks larger than the data the file holds");
}

}  // namespace

H5::DataSet open_dataset(const H5::Group& location, const std::string& name) {
    check_link(location, name, "dataset");
    const H5::DSetAccPropList dapl;
    refuse_external_links(dapl.getId());
    // No chunk cache: HDF5 reads a cached chunk without filters into a buffer
    // of the bytes its index records and copies the whole chunk out of it
    // (heap memory, for a record of too few), while an uncached one is read
    // from the file at its address, the chunk's own size.
    if (H5Pset_chunk_cache(dapl.getId(), 0, 0, H5D_CHUNK_CACHE_W0_DEFAULT) < 0)
        throw H5::PropListIException("open_dataset", "H5Pset_chunk_cache failed");
    H5::DataSet ds = open_in_this_file(name, "dataset", [&] { return location.openDataSet(name, dapl); });
    const H5::DSetCreatPropList dcpl = ds.getCreatePlist();
    const H5D_layout_t layout = dcpl.getLayout();
    if (layout == H5D_VIRTUAL) throw file_error("'" + name + "' dataset is a virtual dataset");
    if (dcpl.getExternalCount() > 0) throw file_error(stored_outside(name, "dataset"));
    if (layout == H5D_CHUNKED) check_chunks(ds, dcpl, name);
    dataset_pipeline(ds, name);  // refuses filters this build cannot decode
    return ds;
}

H5::Group open_group(const H5::Group& location, const std::string& name) {
    check_link(location, name, "group");
    const H5::PropList gapl(H5P_GROUP_ACCESS);
    refuse_external_links(gapl.getId());
    const hid_t id = open_in_this_file(name, "group", [&] {
        const hid_t g = H5Gopen2(location.getId(), name.c_str(), gapl.getId());
        if (g < 0) throw H5::GroupIException("openGroup", "H5Gopen2 failed");
        return g;
    });
    // The group object takes a reference of its own; the guard drops ours.
    const h5_id group(id);
    return H5::Group(group.get());
}

namespace {

// One filter of a dataset's pipeline.
struct pipeline_filter {
    chunk_filter filter;
    bool optional;
};

}  // namespace

std::string escaped(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7f && b != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += digits[b >> 4];
            out += digits[b & 15];
        }
    }
    return out;
}

namespace {

std::string undecodable(const std::string& name, const std::string& shown) {
    return "'" + name + "' dataset uses filter " + shown + ", which this build cannot decode";
}

// The filters of a dataset's pipeline, in order; a required filter the chunk
// reader cannot decode is refused.
std::vector<pipeline_filter> pipeline_of(const H5::DSetCreatPropList& dcpl, const std::string& name) {
    std::vector<pipeline_filter> out;
    if (dcpl.getLayout() != H5D_CHUNKED) return out;
    const int n = dcpl.getNfilters();
    bool seen[3] = {};  // deflate, (shuffle, which may repeat), fletcher32
    for (int i = 0; i < n; ++i) {
        unsigned flags = 0;
        unsigned values[8] = {};
        std::size_t nvalues = std::size(values);
        char filter_name[256] = {};
        unsigned config = 0;
        const H5Z_filter_t id = H5Pget_filter2(dcpl.getId(), static_cast<unsigned>(i), &flags, &nvalues, values,
                                               sizeof filter_name, filter_name, &config);
        if (id < 0) throw file_error("'" + name + "' dataset has a filter pipeline that cannot be read");
        filter_name[sizeof filter_name - 1] = '\0';
        std::string shown =
            filter_name[0] != '\0' ? escaped(filter_name) + " (" + std::to_string(id) + ")" : std::to_string(id);
        chunk_filter f{chunk_filter_kind::undecodable, static_cast<unsigned>(i), 0, std::move(shown)};
        int own = -1;
        if (id == H5Z_FILTER_DEFLATE) {
            own = 0;
            f.kind = chunk_filter_kind::deflate;
        } else if (id == H5Z_FILTER_SHUFFLE) {
            // HDF5 runs every shuffle of a pipeline by the element size its
            // one parameter records, and fails one without it for every
            // chunk: optional (as H5Pset_shuffle makes it), every chunk skips
            // it. So a shuffle listed twice: HDF5 gives only the first its
            // element size when the dataset is made.
            f.kind = chunk_filter_kind::shuffle;
            if (nvalues != 1 || values[0] == 0) {
                if ((flags & H5Z_FLAG_OPTIONAL) == 0)
                    throw file_error("'" + name + "' dataset has a filter pipeline that cannot be read");
                f.kind = chunk_filter_kind::undecodable;
                f.shown += " without its element size";
            } else {
                f.element = values[0];
            }
        } else if (id == H5Z_FILTER_FLETCHER32) {
            own = 2;
            f.kind = chunk_filter_kind::fletcher32;
        }
        if (own >= 0 && seen[own]) {
            f.kind = chunk_filter_kind::undecodable;
            f.shown += " twice";
        }
        if (own >= 0) seen[own] = true;
        out.push_back({std::move(f), (flags & H5Z_FLAG_OPTIONAL) != 0});
    }
    for (const pipeline_filter& f : out)
        if (f.filter.kind == chunk_filter_kind::undecodable && !f.optional)
            throw file_error(undecodable(name, f.filter.shown));
    return out;
}

}  // namespace

storage_pipeline dataset_pipeline(const H5::DataSet& ds, const std::string& name) {
    const std::vector<pipeline_filter> filters = pipeline_of(ds.getCreatePlist(), name);
    if (filters.empty()) return storage_pipeline::none;
    return filters.size() == 1 && filters[0].filter.kind == chunk_filter_kind::deflate ? storage_pipeline::deflate
                                                                                       : storage_pipeline::other;
}

chunk_filters dataset_filters(const H5::DataSet& ds, const std::string& name) {
    chunk_filters out;
    for (pipeline_filter& f : pipeline_of(ds.getCreatePlist(), name)) out.stages.push_back(std::move(f.filter));
    return out;
}

std::string dataset_name(const H5::DataSet& dataset) {
    char buf[256] = {};
    const ssize_t n = H5Iget_name(dataset.getId(), buf, sizeof buf);
    if (n <= 0) return "?";
    const char* p = buf[0] == '/' ? buf + 1 : buf;
    return std::string(p);
}

void check_numeric(const H5::DataSet& dataset, const std::string& name) {
    const H5T_class_t cls = dataset.getTypeClass();
    if (cls != H5T_INTEGER && cls != H5T_FLOAT) throw file_error("'" + name + "' dataset must be numeric");
}

std::uint64_t dataset_points(const H5::DataSet& dataset) {
    const hssize_t n = dataset.getSpace().getSimpleExtentNpoints();
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

}  // namespace tarvik
