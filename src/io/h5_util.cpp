#include "h5_util.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "io/chunks.hpp"
#include "io/deflate.hpp"
#include "tarvik/checked.hpp"

// H5Dget_num_chunks, which tells written chunks from unwritten ones.
#if !H5_VERSION_GE(1, 10, 5)
#error "HDF5 1.10.5 or newer is required"
#endif

namespace tarvik {

namespace fs = std::filesystem;

namespace {

// The description of the innermost entry of HDF5's error stack: where the
// failure was found, which says more than the name of the call that failed
// ("truncated file: eof = ..." under "H5Fopen failed"). Read while the stack
// still holds the failure, before any other HDF5 call clears it; empty when
// it holds nothing.
std::string innermost_h5_error() {
    std::string found;
    const auto visit = [](unsigned n, const H5E_error2_t* e, void* data) noexcept -> herr_t {
        if (n == 0 && e != nullptr && e->desc != nullptr) {
            try {
                *static_cast<std::string*>(data) = e->desc;
            } catch (...) {}
        }
        return 0;
    };
    if (H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, visit, &found) < 0) return {};
    return found;
}

}  // namespace

void rethrow_h5_error(const std::string& prefix) {
    try {
        throw;
    } catch (const H5::Exception& e) {
        std::string detail = e.getDetailMsg();
        if (detail.empty()) detail = e.getFuncName();
        const std::string cause = innermost_h5_error();
        if (!cause.empty() && cause != detail) detail += ": " + cause;
        throw std::runtime_error(prefix + ": " + detail);
    } catch (const file_error& e) {
        throw std::runtime_error(prefix + ": " + e.what());
    }
}

std::string h5_prefix(const char* op, const fs::path& path) { return std::string(op) + "(" + path.string() + ")"; }

// ---- opening what a file holds ---------------------------------------------------

H5::H5File open_file_readonly(const fs::path& path, const std::string& prefix) {
    struct stat st {};
    // stat follows symbolic links.
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error(prefix + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(prefix + ": not a regular file");
        // HDF5 tells only that it failed to open a file that is not one of its own.
#if H5_VERSION_GE(1, 12, 0)
    const htri_t is_hdf5 = H5Fis_accessible(path.c_str(), H5P_DEFAULT);
#else
    const htri_t is_hdf5 = H5Fis_hdf5(path.c_str());
#endif
    if (is_hdf5 <= 0) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error(prefix + ": " + std::strerror(errno));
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
    try {
        return open();
    } catch (const H5::Exception&) {
        // The link exists (check_link), so what fails is the object: one of
        // another kind, or one that cannot be read.
        const bool outside = external_link_refused;
        external_link_refused = false;
        if (outside) throw file_error(stored_outside(name, kind));
        throw file_error("'" + name + "' " + kind + " cannot be opened");
    }
}

// Makes the link access property list plist (of any access class) refuse
// external links; the caller's property list object owns it.
void refuse_external_links(hid_t plist) {
    if (H5Pset_elink_cb(plist, refuse_external_link, nullptr) < 0)
        throw H5::PropListIException("refuse_external_links", "H5Pset_elink_cb failed");
}

// deflate shrinks data by about 1032:1 at most; smaller datasets pass anyway.
constexpr wide_count stored_slack = 1u << 20;
constexpr wide_count max_deflate_ratio = 1100;

// stored is a 64-bit size, so the bound is exact.
bool backed_by(wide_count bytes, std::uint64_t stored) {
    return bytes <= wide_count{stored} * max_deflate_ratio + stored_slack;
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

std::uint64_t physical_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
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
    // The wrapper takes a reference of its own (in the releases that do so).
    const int refs = H5Iget_ref(id);
    H5::Group group(id);
    if (H5Iget_ref(id) > refs) H5Idec_ref(id);
    return group;
}

// ---- replacing a file --------------------------------------------------------------

void reserve_file_space(hid_t object, std::uint64_t more) {
    const hid_t file = H5Iget_file_id(object);
    if (file < 0) return;
    const hid_t fapl = H5Fget_access_plist(file);
    void* handle = nullptr;
    const bool sec2 = fapl >= 0 && H5Pget_driver(fapl) == H5FD_SEC2 && H5Fget_vfd_handle(file, fapl, &handle) >= 0;
    if (fapl >= 0) H5Pclose(fapl);
    H5Fclose(file);  // the reference H5Iget_file_id took
    if (!sec2 || handle == nullptr) return;
    const int fd = *static_cast<int*>(handle);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    std::uint64_t end = 0;
    if (!checked_add(static_cast<std::uint64_t>(st.st_size), more, end) ||
        !checked_add(end, metadata_reserve_bytes, end) || end > static_cast<std::uint64_t>(INT64_MAX))
        throw file_error(std::strerror(EFBIG));
    // A limit on the size of files (RLIMIT_FSIZE) fails writes beyond it as a
    // full disk fails them, whatever is reserved.
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && end > limit.rlim_cur)
        throw file_error(std::strerror(EFBIG));
    // Every block from the start, holes included (metadata lands in them).
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(end)) == 0) return;
    const int err = errno;
    if (err == ENOSPC || err == EDQUOT || err == EFBIG) throw file_error(std::strerror(err));
    // File systems that cannot reserve (EOPNOTSUPP and the like) write as they can.
}

namespace {

// Temporaries are named ".<target name>.<pid>-<start>.<n>.tmp", <start> being
// the writer's start time in clock ticks since boot: a temporary whose writer
// no longer runs (no process of that pid, or one that started at another time:
// the pid was reused) was left by a writer that was killed.

// The start time of process pid, or nothing when there is no such process (or
// no /proc to tell).
std::optional<unsigned long long> process_start(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses;
    // the start time is field 22, the 20th after the name.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::size_t pos = close + 1;
    for (int field = 0; field < 20; ++field) {
        pos = line.find(' ', pos);
        if (pos == std::string::npos) return std::nullopt;
        ++pos;
    }
    return std::strtoull(line.c_str() + pos, nullptr, 10);
}

// "<pid>-<start>" of this process, or empty when it cannot be told.
const std::string& owner_tag() {
    static const std::string tag = [] {
        const std::string pid = std::to_string(::getpid());
        const auto start = process_start(pid);
        return start ? pid + "-" + std::to_string(*start) : std::string();
    }();
    return tag;
}

bool all_digits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// The temporaries of target left by writers that no longer run are removed;
// those of running writers (this one's included) stay.
void remove_abandoned_temporaries(const fs::path& target) {
    if (owner_tag().empty()) return;  // without /proc nothing can be told
    std::string head = ".";
    head += target.filename().string();
    head += '.';
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= head.size() + 4 || name.compare(0, head.size(), head) != 0 ||
            name.compare(name.size() - 4, 4, ".tmp") != 0)
            continue;
        // <pid>-<start>.<n> between the two, each a number.
        const std::string middle = name.substr(head.size(), name.size() - head.size() - 4);
        const std::size_t dash = middle.find('-');
        const std::size_t dot = middle.find('.');
        if (dash == std::string::npos || dot == std::string::npos || dot < dash) continue;
        const std::string pid = middle.substr(0, dash);
        const std::string start = middle.substr(dash + 1, dot - dash - 1);
        const std::string n = middle.substr(dot + 1);
        if (!all_digits(pid) || !all_digits(start) || !all_digits(n)) continue;
        const auto running = process_start(pid);
        if (running && std::to_string(*running) == start) continue;
        std::error_code ignored;
        if (it->is_regular_file(ignored)) fs::remove(it->path(), ignored);
    }
}

// Reserves a new, empty file beside target whose name no other file has.
std::string reserve_temporary(const fs::path& target, const std::string& prefix) {
    static std::atomic<unsigned long> counter{0};
    const fs::path dir = target.parent_path();
    std::string base = ".";
    base += target.filename().string();
    base += '.';
    base += owner_tag().empty() ? std::to_string(::getpid()) : owner_tag();
    base += '.';
    for (int attempt = 0;; ++attempt) {
        const fs::path candidate = dir / (base + std::to_string(counter++) + ".tmp");
        // "x": fail instead of opening a file that already exists.
        if (std::FILE* f = std::fopen(candidate.c_str(), "wx")) {
            std::fclose(f);
            return candidate.string();
        }
        const int err = errno;
        if (err != EEXIST || attempt >= 100)
            throw std::runtime_error(prefix + ": cannot create a temporary file: " + std::strerror(err));
    }
}

// A file being written, closed exactly once. HDF5's own file object closes
// again in its destructor after a failed close, and HDF5 crashes on the second
// close; a failed close must also be reported, not swallowed in a destructor.
// The writer works through a second reference (the object below), whose close
// only drops that reference; the checked close is the last one. The disk
// space its close needs is held from the start (reserve_file_space).
class written_file {
public:
    explicit written_file(std::string path) : path_(std::move(path)) {
        errno = 0;
        try {
            file_.emplace(path_, H5F_ACC_TRUNC);
        } catch (const H5::Exception&) {
            const int err = errno;
            if (err == 0) throw;
            throw file_error(std::string("the file cannot be created: ") + std::strerror(err));
        }
        id_ = file_->getId();
        if (H5Iinc_ref(id_) < 0) {
            id_ = H5I_INVALID_HID;
            throw file_error("the file cannot be held open");
        }
        reserve_file_space(id_, 0);
    }
    written_file(const written_file&) = delete;
    written_file& operator=(const written_file&) = delete;
    ~written_file() {
        file_.reset();
        if (id_ != H5I_INVALID_HID) H5Fclose(id_);
    }

    const H5::H5File& file() const { return *file_; }

    // Flushes and closes the file, then gives back the space held beyond its
    // end; throws file_error when the close fails. The file is never closed
    // again, whatever the outcome.
    void close() {
        file_.reset();
        const hid_t id = std::exchange(id_, H5I_INVALID_HID);
        errno = 0;
        if (H5Fclose(id) < 0) {
            const int err = errno;
            throw file_error(std::string("the file cannot be completed: ") +
                             (err != 0 ? std::strerror(err) : "H5Fclose failed"));
        }
        // Truncating to its own size frees the blocks held beyond the end.
        struct stat st {};
        if (::stat(path_.c_str(), &st) == 0 && ::truncate(path_.c_str(), st.st_size) != 0) {
            // The file is complete; the space comes back when it is removed.
        }
    }

private:
    std::string path_;
    std::optional<H5::H5File> file_;
    hid_t id_ = H5I_INVALID_HID;
};

// The file a chain of symbolic links ends at, existing or not: writing through
// a link (also a dangling one) writes that file and keeps the link.
fs::path link_target(const fs::path& target, const std::string& prefix) {
    constexpr int max_links = 40;  // as the kernel's own limit
    fs::path real = target;
    for (int hops = 0;; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(real, ec)) return real;
        if (hops == max_links) throw std::runtime_error(prefix + ": " + std::strerror(ELOOP));
        const fs::path next = fs::read_symlink(real, ec);
        if (ec) throw std::runtime_error(prefix + ": " + ec.message());
        real = next.is_absolute() ? next : real.parent_path() / next;
    }
}

// fsync of a file or directory opened read-only; errno on failure, else 0.
int sync_path(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) return errno;
    const int rc = ::fsync(fd);
    const int err = rc == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

}  // namespace

void replace_file(const fs::path& target, const std::string& prefix,
                  const std::function<void(const H5::H5File&)>& write) {
    std::error_code ec;
    const fs::path real = link_target(target, prefix);
    remove_abandoned_temporaries(real);
    const std::string tmp = reserve_temporary(real, prefix);
    try {
        {
            written_file file(tmp);
            write(file.file());
            file.close();
        }
        // Durable before it replaces anything: after a crash the target is the
        // old file or the complete new one.
        if (const int err = sync_path(tmp, 0))
            throw std::runtime_error(prefix + ": cannot flush the file to disk: " + std::strerror(err));
    } catch (...) {
        fs::remove(tmp, ec);
        rethrow_h5_error(prefix);
    }
    // Keep the mode bits of the file being replaced.
    const fs::file_status old = fs::status(real, ec);
    if (!ec && fs::exists(old)) fs::permissions(tmp, old.permissions(), ec);
    fs::rename(tmp, real, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw std::runtime_error(prefix + ": " + ec.message());
    }
    // The rename itself lives in the directory. A directory that cannot be
    // opened, or a file system that cannot sync one (EINVAL), is left as it is.
    fs::path dir = real.parent_path();
    if (dir.empty()) dir = ".";
    const int err = sync_path(dir.string(), O_DIRECTORY);
    if (err != 0 && err != EINVAL && err != EACCES && err != EPERM && err != ENOENT)
        throw std::runtime_error(prefix + ": cannot flush the directory to disk: " + std::strerror(err));
}

hsize_t matrix_chunk_rows(std::uint64_t rows, std::uint64_t cols, std::size_t elem_bytes) {
    constexpr std::uint64_t chunk_bytes = 1u << 20;
    if (rows == 0 || cols == 0) return 1;
    std::uint64_t row_bytes = 0;
    if (!checked_mul(cols, std::uint64_t{elem_bytes}, row_bytes) || row_bytes > chunk_bytes) return 1;
    return std::min<std::uint64_t>(chunk_bytes / row_bytes, rows);
}

H5::DataSet create_matrix_dataset(const H5::Group& location, const std::string& name, std::uint64_t rows,
                                  std::uint64_t cols, const H5::PredType& type) {
    const hsize_t dims[2] = {rows, cols};
    const H5::DataSpace space(2, dims);
    H5::DSetCreatPropList plist;
    const hsize_t chunk[2] = {matrix_chunk_rows(rows, cols, type.getSize()), cols};
    plist.setChunk(2, chunk);
    plist.setDeflate(deflate::recorded_level);
    return location.createDataSet(name, type, space, plist);
}

void write_matrix_values(const H5::DataSet& ds, const std::string& name, const void* values, std::uint64_t rows,
                         std::uint64_t cols, const H5::PredType& type) {
    if (rows == 0 || cols == 0) return;
    std::uint64_t row_bytes = 0;
    if (!checked_mul(cols, std::uint64_t{type.getSize()}, row_bytes) || row_bytes > SIZE_MAX)
        throw std::overflow_error("array2d: rows*cols overflows size_t");
    const chunk_writer writer(ds, name, 2, rows, static_cast<std::size_t>(row_bytes),
                              matrix_chunk_rows(rows, cols, type.getSize()));
    writer.write_all(values);
}

void write_vector_dataset(const H5::Group& location, const std::string& name, const void* values, std::uint64_t n,
                          const H5::PredType& type) {
    const hsize_t dims[1] = {n};
    H5::DataSpace space(1, dims);
    H5::DSetCreatPropList plist;
    if (n > 0) {
        const hsize_t chunk[1] = {std::min<hsize_t>(n, 65536)};
        plist.setChunk(1, chunk);
        plist.setDeflate(deflate::recorded_level);
    }
    const H5::DataSet ds = location.createDataSet(name, type, space, plist);
    if (n > 0) chunk_writer(ds, name, 1, n, type.getSize(), std::min<hsize_t>(n, 65536)).write_all(values);
}

void write_string_dataset(const H5::Group& location, const std::string& name, const std::vector<std::string>& names) {
    std::size_t len = 1;
    for (const auto& s : names) len = std::max(len, s.size());
    const std::uint64_t m = names.size();
    std::size_t total = 0;
    if (!checked_mul(static_cast<std::size_t>(m), len, total))
        throw std::overflow_error("write_string_dataset: names too large");

    H5::StrType type(H5::PredType::C_S1, len);
    const hsize_t dims[1] = {m};
    H5::DataSpace space(1, dims);
    H5::DSetCreatPropList plist;
    if (m > 0) {
        const hsize_t chunk[1] = {1};
        plist.setChunk(1, chunk);
        plist.setDeflate(deflate::recorded_level);
    }
    const H5::DataSet ds = location.createDataSet(name, type, space, plist);
    if (m > 0) {
        std::vector<char> buf(total, '\0');
        for (std::size_t i = 0; i < names.size(); ++i)
            std::memcpy(buf.data() + i * len, names[i].data(), names[i].size());
        chunk_writer(ds, name, 1, m, len, 1).write_all(buf.data());
    }
}

void write_string_attribute(const H5::H5Object& object, const std::string& name, const std::string& text) {
    H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
    type.setCset(H5T_CSET_UTF8);
    H5::Attribute attr = object.createAttribute(name, type, H5::DataSpace(H5S_SCALAR));
    const char* p = text.c_str();
    attr.write(type, &p);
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

namespace {

// Releases the strings HDF5 allocated for a variable-length read.
struct vlen_strings {
    std::vector<char*> ptrs;
    explicit vlen_strings(std::size_t n) : ptrs(n, nullptr) {}
    vlen_strings(const vlen_strings&) = delete;
    vlen_strings& operator=(const vlen_strings&) = delete;
    ~vlen_strings() {
        for (char* p : ptrs)
            if (p) H5free_memory(p);
    }
};

std::string trim_trailing_zeros(const char* p, std::size_t n) {
    while (n > 0 && p[n - 1] == '\0') --n;
    return std::string(p, n);
}

}  // namespace

std::vector<std::string> read_string_dataset(const H5::DataSet& dataset) {
    const std::uint64_t n = dataset_points(dataset);
    if (dataset.getTypeClass() != H5T_STRING) throw file_error("expected a string dataset");
    if (n == 0) return {};
    const H5::StrType type = dataset.getStrType();
    const bool variable = type.isVariableStr();
    const std::size_t elem = variable ? sizeof(char*) : type.getSize();
    std::size_t total = 0;
    if (n > SIZE_MAX || !checked_mul(static_cast<std::size_t>(n), elem, total))
        throw file_error("string dataset too large");

    std::vector<std::string> out;
    if (variable) {
        vlen_strings strings(static_cast<std::size_t>(n));
        dataset.read(strings.ptrs.data(), type);
        out.reserve(strings.ptrs.size());
        for (const char* p : strings.ptrs) out.emplace_back(p ? p : "");
    } else {
        std::vector<char> buf(total, '\0');
        read_all(dataset, type, buf.data(), dataset_name(dataset));
        out.reserve(static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < n; ++i) out.push_back(trim_trailing_zeros(buf.data() + i * elem, elem));
    }
    return out;
}

std::vector<std::int32_t> read_int32_dataset(const H5::DataSet& dataset) {
    const std::uint64_t n = dataset_points(dataset);
    std::vector<std::int32_t> out(static_cast<std::size_t>(n), 0);
    if (n > 0) read_all(dataset, H5::PredType::NATIVE_INT32, out.data(), dataset_name(dataset));
    return out;
}

void check_stored_size(const H5::DataSet& dataset, std::uint64_t points, const std::string& name) {
    const wide_count declared = saturating_mul(wide_count{points}, wide_count{dataset.getDataType().getSize()});
    if (declared <= stored_slack) return;
    const std::uint64_t stored = dataset.getStorageSize();
    if (backed_by(declared, stored)) return;
    // Unwritten chunks cost the file nothing and read as the fill value (an h5py
    // dataset created by shape and filled in part): the written ones must still
    // account for the stored bytes, and the whole must fit in memory.
    const H5::DSetCreatPropList dcpl = dataset.getCreatePlist();
    if (dcpl.getLayout() == H5D_CHUNKED &&
        backed_by(written_chunk_bytes(dataset, chunk_bytes(dataset, dcpl)), stored)) {
        if (declared <= physical_memory()) return;
        throw file_error("'" + name + "' dataset is larger than the physical memory of this machine");
    }
    throw file_error("'" + name + "' dataset is larger than the data the file holds");
}

void write_labels(const H5::Group& location, const std::vector<std::int8_t>& values,
                  const std::vector<std::string>& names) {
    write_vector_dataset(location, "labels", values.data(), values.size(), H5::PredType::NATIVE_INT8);
    write_string_dataset(location, "label_names", names);
}

void check_label_names(const std::vector<std::string>& names) {
    if (names.size() > max_label_names)
        throw std::invalid_argument("label_names holds more than " + std::to_string(max_label_names) + " names");
    for (const std::string& name : names)
        if (name.size() > max_label_name_bytes)
            throw std::invalid_argument("label_names holds a name longer than " + std::to_string(max_label_name_bytes) +
                                        " bytes");
}

std::vector<std::int8_t> read_labels_dataset(const H5::DataSet& ds, std::uint64_t count) {
    const std::string name = "labels";
    if (ds.getTypeClass() != H5T_INTEGER) throw file_error("'labels' dataset must hold integers");
    check_stored_size(ds, count, name);
    std::vector<std::int8_t> out(static_cast<std::size_t>(count));
    if (count == 0) return out;
    const H5::IntType type = ds.getIntType();
    if (type.getSize() == 1 && type.getSign() == H5T_SGN_2 && type.getPrecision() == 8) {
        read_all(ds, H5::PredType::NATIVE_INT8, out.data(), name);
        return out;
    }
    // Any other integer type is read as int64 (exact for every value but those
    // of uint64 beyond int64, which saturate and are refused all the same), and
    // each value must be an int8 one: HDF5's own conversion would clamp 300 to
    // 127 without a word.
    std::vector<std::int64_t> wide(static_cast<std::size_t>(count));
    read_all(ds, H5::PredType::NATIVE_INT64, wide.data(), name);
    for (std::size_t i = 0; i < wide.size(); ++i) {
        if (wide[i] < -128 || wide[i] > 127)
            throw file_error("'labels' dataset holds " + std::to_string(wide[i]) + ", which is no int8 label");
        out[i] = static_cast<std::int8_t>(wide[i]);
    }
    return out;
}

std::vector<std::string> read_label_names(const H5::Group& location) {
    if (!location.nameExists("label_names")) return {};
    const H5::DataSet ds = open_dataset(location, "label_names");
    if (ds.getTypeClass() != H5T_STRING) throw file_error("'label_names' dataset must hold strings");
    const std::uint64_t n = dataset_points(ds);
    if (n > max_label_names)
        throw file_error("'label_names' dataset holds more than " + std::to_string(max_label_names) + " names");
    const H5::StrType type = ds.getStrType();
    const std::string too_long =
        "'label_names' dataset holds a name longer than " + std::to_string(max_label_name_bytes) + " bytes";
    if (!type.isVariableStr() && type.getSize() > max_label_name_bytes) throw file_error(too_long);
    check_stored_size(ds, n, "label_names");
    std::vector<std::string> names = read_string_dataset(ds);
    for (const std::string& name : names)
        if (name.size() > max_label_name_bytes) throw file_error(too_long);
    return names;
}

std::string read_string_attribute(const H5::Attribute& attribute) {
    const H5::StrType type = attribute.getStrType();
    if (type.isVariableStr()) {
        vlen_strings strings(1);
        attribute.read(type, strings.ptrs.data());
        return strings.ptrs[0] ? std::string(strings.ptrs[0]) : std::string();
    }
    std::string buf(type.getSize(), '\0');
    attribute.read(type, buf.data());
    return trim_trailing_zeros(buf.data(), buf.size());
}

}  // namespace tarvik
