#include "io/file_replacement.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "io/h5_error.hpp"
#include "tarvik/checked.hpp"

namespace tarvik {

namespace fs = std::filesystem;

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

}  // namespace tarvik
