#include "io/held_file.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>

// HDF5 1.13 moved the driver interface into a header of its own and gave the
// driver class a version, a value and vector and selection I/O.
#if H5_VERSION_GE(1, 13, 0)
#include <H5FDdevelop.h>
#endif

namespace tarvik {

namespace {

// Metadata kept after a failure is held in pages of this many bytes.
constexpr std::size_t page_bytes = 4096;

// The largest address, as for HDF5's default driver: what off_t holds.
constexpr haddr_t max_address = (haddr_t{1} << 63) - 1;

// Blocks are claimed this far beyond the end HDF5 asks for (an eighth of the
// file, within these bounds), so that a file growing chunk by chunk makes few
// claims; when that much cannot be held, exactly what is asked for is.
constexpr std::uint64_t min_ahead = std::uint64_t{1} << 20;
constexpr std::uint64_t max_ahead = std::uint64_t{64} << 20;
constexpr std::uint64_t claim_step = std::uint64_t{64} << 10;

// Once this many bytes of raw data are written, the kernel is asked to start
// writing them to the disk, so that the disk works while the next chunks are
// made and the fsync that ends the write waits only for the last of them.
constexpr std::uint64_t writeback_bytes = std::uint64_t{8} << 20;

// What the file-access property list hands to the driver's open.
struct driver_info {
    held_file* file;
};

// The descriptor as get_handle hands it out (a pointer to it, as the default
// driver does), with the file beside it for held_file_of.
struct driver_handle {
    int fd;
    held_file* file;
};

// One open of the file by HDF5; `pub` first, as HDF5 requires of a driver's
// file structure.
struct open_file {
    H5FD_t pub;
    driver_handle handle;
    haddr_t eoa;
    haddr_t eof;
    dev_t device;
    ino_t inode;
};

open_file* opened(H5FD_t* f) { return reinterpret_cast<open_file*>(f); }
const open_file* opened(const H5FD_t* f) { return reinterpret_cast<const open_file*>(f); }

bool out_of_range(haddr_t addr, std::size_t size) { return addr > max_address || size > max_address - addr; }

// The largest file size this process may write (RLIMIT_FSIZE), or max_address.
std::uint64_t size_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return max_address;
    return std::min<std::uint64_t>(limit.rlim_cur, max_address);
}

// Whether the file system of fd keeps an extent whole while any block of it is
// in use (btrfs, which copies on write): the tail of a claim beyond the end of
// the file then stays held for good (truncation and punched holes only drop
// the file's reference to it), and so does every block that is written again
// once it is on the disk (HDF5 writes its metadata more than once), for the
// new bytes go elsewhere.
bool keeps_extents_whole(int fd) noexcept {
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && fs.f_type == BTRFS_SUPER_MAGIC;
}

// Reads size bytes at addr; bytes past the end of the file read as zeros, as
// do those after an error, whose errno is returned (else 0).
int read_at(int fd, std::uint64_t addr, std::size_t size, void* buf) noexcept {
    auto* p = static_cast<std::uint8_t*>(buf);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(addr));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : 0;
            std::memset(p, 0, size);
            return err;
        }
        p += n;
        addr += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Writes all size bytes at addr; the errno of a failure, else 0.
int write_at(int fd, std::uint64_t addr, std::size_t size, const void* buf) noexcept {
    const auto* p = static_cast<const std::uint8_t*>(buf);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(addr));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        p += n;
        addr += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

// The driver's callbacks. None throws: HDF5's C frames lie between them and
// any handler.
struct held_file::access {
    // Holds the blocks of [0, end): the errno when they cannot be held, or
    // when end lies beyond the file size limit; 0 otherwise, also on file
    // systems that cannot hold blocks ahead (their writes fail instead).
    static int claim(held_file& f, std::uint64_t end) noexcept {
        const std::uint64_t limit = size_limit();
        if (end > limit) return EFBIG;
        if (!f.can_claim_ || end <= f.claimed_) return 0;
        std::uint64_t ahead = end + std::clamp(end / 8, min_ahead, max_ahead);
        ahead = std::min(ahead / claim_step * claim_step + claim_step, limit);
        int err = 0;
        for (const std::uint64_t want : {ahead, end}) {
            if (want <= f.claimed_ || (err != 0 && want == ahead)) continue;
            f.reached_ = std::max(f.reached_, want);
            int rc = 0;
            do {
                rc = ::fallocate(f.fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(f.claimed_),
                                 static_cast<off_t>(want - f.claimed_));
            } while (rc != 0 && errno == EINTR);
            if (rc == 0) {
                f.claimed_ = want;
                return 0;
            }
            err = errno;
            if (err == EOPNOTSUPP || err == ENOSYS || err == EINVAL) {
                f.can_claim_ = false;
                return 0;
            }
            if (err != ENOSPC && err != EDQUOT && err != EFBIG) return err;
        }
        return err;
    }

    // Keeps the bytes of a metadata write that cannot go to the file.
    static void keep(held_file& f, std::uint64_t addr, std::size_t size, const void* buf) noexcept {
        const auto* src = static_cast<const std::uint8_t*>(buf);
        try {
            while (size > 0) {
                const std::uint64_t page = addr / page_bytes;
                const std::size_t at = static_cast<std::size_t>(addr % page_bytes);
                const std::size_t n = std::min(size, page_bytes - at);
                std::unique_ptr<std::uint8_t[]>& kept = f.pages_[page];
                if (!kept) {
                    kept.reset(new std::uint8_t[page_bytes]);
                    read_at(f.fd_, page * page_bytes, page_bytes, kept.get());
                }
                std::memcpy(kept.get() + at, src, n);
                addr += n;
                src += n;
                size -= n;
            }
        } catch (...) {
            // Out of memory: the bytes are lost. The file has failed already
            // and is discarded; what HDF5 reads back of them is stale.
        }
    }

    // Lays the kept bytes over what was read from the file.
    static void lay_kept(const held_file& f, std::uint64_t addr, std::size_t size, void* buf) noexcept {
        auto* dst = static_cast<std::uint8_t*>(buf);
        const std::uint64_t end = addr + size;
        for (auto it = f.pages_.lower_bound(addr / page_bytes); it != f.pages_.end(); ++it) {
            const std::uint64_t first = it->first * page_bytes;
            if (first >= end) break;
            if (!it->second) continue;
            const std::uint64_t from = std::max(first, addr);
            const std::uint64_t to = std::min(first + page_bytes, end);
            std::memcpy(dst + (from - addr), it->second.get() + (from - first), static_cast<std::size_t>(to - from));
        }
    }

    // Starts the disk writing the raw data written since the last start, once
    // there is writeback_bytes of it. Only a hint: whether the data reached
    // the disk is for the fsync at the end to find out.
    static void start_writeback(held_file& f, std::uint64_t addr, std::size_t size) noexcept {
        f.unsynced_from_ = std::min(f.unsynced_from_, addr);
        f.unsynced_to_ = std::max(f.unsynced_to_, addr + size);
        f.unsynced_bytes_ += size;
        if (!f.write_back_early_ || f.unsynced_bytes_ < writeback_bytes) return;
        ::sync_file_range(f.fd_, static_cast<off_t>(f.unsynced_from_),
                          static_cast<off_t>(f.unsynced_to_ - f.unsynced_from_), SYNC_FILE_RANGE_WRITE);
        f.unsynced_from_ = UINT64_MAX;
        f.unsynced_to_ = 0;
        f.unsynced_bytes_ = 0;
    }

    static held_file& file_of(H5FD_t* f) { return *opened(f)->handle.file; }

    // The test seam (held_file_faults): fails the planned write, counts the
    // raw-data writes after a failure.
    static void inject_fault(held_file& f, H5FD_mem_t type) noexcept {
        if (f.error_ != 0) {
            if (type == H5FD_MEM_DRAW) ++f.faults_->raw_writes_after_failure;
        } else if (f.writes_++ == f.faults_->failing_write) {
            f.fail(ENOSPC, step::write);
        }
    }

    // ---- the callbacks ------------------------------------------------------------------

    static H5FD_t* open(const char*, unsigned, hid_t fapl, haddr_t) noexcept {
        const auto* info = static_cast<const driver_info*>(H5Pget_driver_info(fapl));
        if (info == nullptr || info->file == nullptr) return nullptr;
        held_file& f = *info->file;
        struct stat st {};
        if (::fstat(f.fd_, &st) != 0) return nullptr;
        auto* o = new (std::nothrow) open_file{};
        if (o == nullptr) return nullptr;
        o->handle = {f.fd_, &f};
        o->eof = static_cast<haddr_t>(st.st_size);
        o->device = st.st_dev;
        o->inode = st.st_ino;
        ++f.opens_;
        return &o->pub;
    }

    // The descriptor is the caller's, who closes it.
    static herr_t close(H5FD_t* f) noexcept {
        open_file* o = opened(f);
        --o->handle.file->opens_;
        delete o;
        return 0;
    }

    static int cmp(const H5FD_t* a, const H5FD_t* b) noexcept {
        const open_file* x = opened(a);
        const open_file* y = opened(b);
        if (x->device != y->device) return x->device < y->device ? -1 : 1;
        if (x->inode != y->inode) return x->inode < y->inode ? -1 : 1;
        return 0;
    }

    // The features of HDF5's default driver, so that HDF5 lays the file out as
    // it does there.
    static herr_t query(const H5FD_t*, unsigned long* flags) noexcept {
        if (flags != nullptr)
            *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
                     H5FD_FEAT_AGGREGATE_SMALLDATA | H5FD_FEAT_POSIX_COMPAT_HANDLE | H5FD_FEAT_SUPPORTS_SWMR_IO |
                     H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;
        return 0;
    }

    static haddr_t get_eoa(const H5FD_t* f, H5FD_mem_t) noexcept { return opened(f)->eoa; }
    static haddr_t get_eof(const H5FD_t* f, H5FD_mem_t) noexcept { return opened(f)->eof; }

    // HDF5 moves the end of its allocated space: the blocks up to a new end
    // are claimed first. An end that cannot be held fails the file, but not
    // HDF5's call: HDF5 would print its error stack and take paths of its own
    // to undo what it began; the writer stops at its next chunk or attribute.
    static herr_t set_eoa(H5FD_t* f, H5FD_mem_t, haddr_t addr) noexcept {
        open_file* o = opened(f);
        held_file& file = *o->handle.file;
        if (addr > max_address) return -1;
        if (addr > o->eoa && file.error_ == 0) file.fail(claim(file, addr), step::claim);
        o->eoa = addr;
        return 0;
    }

    static herr_t get_handle(H5FD_t* f, hid_t, void** handle) noexcept {
        if (handle == nullptr) return -1;
        *handle = &opened(f)->handle.fd;
        return 0;
    }

    static herr_t read(H5FD_t* f, H5FD_mem_t, hid_t, haddr_t addr, std::size_t size, void* buf) noexcept {
        if (out_of_range(addr, size)) return -1;
        held_file& file = file_of(f);
        int err = file.faults_ != nullptr && file.reads_++ == file.faults_->failing_read ? EIO : 0;
        if (err == 0) err = read_at(file.fd_, addr, size, buf);
        if (err != 0) {
            file.fail(err, step::read);
            if (!file.closing_) return -1;
        }
        if (!file.pages_.empty()) lay_kept(file, addr, size, buf);
        return 0;
    }

    // Never fails, for the same reason; HDF5 also writes when it closes a
    // dataset or the file, and a file whose close fails is freed but keeps its
    // identifier. The writer finds the failure in error() and stops.
    static herr_t write(H5FD_t* f, H5FD_mem_t type, hid_t, haddr_t addr, std::size_t size, const void* buf) noexcept {
        if (out_of_range(addr, size)) return -1;
        open_file* o = opened(f);
        held_file& file = *o->handle.file;
        o->eof = std::max<haddr_t>(o->eof, addr + size);
        if (file.faults_ != nullptr) inject_fault(file, type);
        if (file.error_ == 0) {
            file.fail(addr + size > size_limit() ? EFBIG : write_at(file.fd_, addr, size, buf), step::write);
            if (file.error_ == 0) {
                if (type == H5FD_MEM_DRAW) start_writeback(file, addr, size);
                return 0;
            }
        }
        // The file has failed and is discarded: nothing more goes to the disk;
        // raw data is dropped, metadata kept, as HDF5 may read it back.
        if (type != H5FD_MEM_DRAW) keep(file, addr, size, buf);
        return 0;
    }

    // Sets the file's size to the end of the allocated space; never fails.
    static herr_t truncate(H5FD_t* f, hid_t, hbool_t) noexcept {
        open_file* o = opened(f);
        held_file& file = *o->handle.file;
        if (file.error_ == 0 && o->eoa != o->eof) {
            if (o->eoa > size_limit())
                file.fail(EFBIG, step::resize);
            else if (::ftruncate(file.fd_, static_cast<off_t>(o->eoa)) != 0)
                file.fail(errno, step::resize);
        }
        o->eof = o->eoa;
        return 0;
    }

    // The writer holds a lock of its own on the file from its creation on.
    static herr_t lock(H5FD_t*, hbool_t) noexcept { return 0; }
    static herr_t unlock(H5FD_t*) noexcept { return 0; }
};

namespace {

std::atomic<held_file_faults*> installed_faults{nullptr};

}  // namespace

held_file::held_file(int fd) noexcept : fd_(fd), faults_(installed_faults.load()) {
    // Nothing claimed ahead, and nothing sent to the disk before the fsync at
    // the end, by when HDF5 has written its last bytes: the file then takes
    // what a copy of it takes.
    if (keeps_extents_whole(fd)) can_claim_ = write_back_early_ = false;
}

void install_held_file_faults(held_file_faults* plan) noexcept { installed_faults.store(plan); }

namespace {

std::atomic<hid_t> registered{H5I_INVALID_HID};
std::mutex registering;

// HDF5 shuts down (H5close, or at exit): the driver's identifier goes with it.
herr_t forget_driver() noexcept {
    registered.store(H5I_INVALID_HID);
    return 0;
}

using cb = held_file::access;

// The driver: the callbacks above, the rest of what HDF5's default driver
// declares, and nothing else (every callback HDF5 does without stays null).
H5FD_class_t driver_class() {
    H5FD_class_t c{};
#if H5_VERSION_GE(1, 13, 0)
    c.version = H5FD_CLASS_VERSION;
    c.value = 417;  // among the values HDF5 leaves to drivers of their own (256 to 511)
#endif
    c.name = "tarvik_held";
    c.maxaddr = max_address;
    c.fc_degree = H5F_CLOSE_WEAK;
    c.terminate = forget_driver;
    c.fapl_size = sizeof(driver_info);
    c.open = cb::open;
    c.close = cb::close;
    c.cmp = cb::cmp;
    c.query = cb::query;
    c.get_eoa = cb::get_eoa;
    c.set_eoa = cb::set_eoa;
    c.get_eof = cb::get_eof;
    c.get_handle = cb::get_handle;
    c.read = cb::read;
    c.write = cb::write;
    c.truncate = cb::truncate;
    c.lock = cb::lock;
    c.unlock = cb::unlock;
    const H5FD_mem_t map[H5FD_MEM_NTYPES] = H5FD_FLMAP_DICHOTOMY;  // as the default driver's
    std::copy(std::begin(map), std::end(map), std::begin(c.fl_map));
    return c;
}

hid_t driver_id() {
    if (const hid_t id = registered.load(); id >= 0) return id;
    const std::lock_guard<std::mutex> hold(registering);
    if (const hid_t id = registered.load(); id >= 0) return id;
    const H5FD_class_t cls = driver_class();  // HDF5 keeps a copy
    const hid_t id = H5FDregister(&cls);
    if (id < 0) throw file_error("the file driver cannot be registered");
    registered.store(id);
    return id;
}

}  // namespace

h5_id held_file::access_plist() {
    h5_id fapl(H5Pcreate(H5P_FILE_ACCESS));
    const driver_info info{this};
    // A strong close: when H5Fclose returns, the file is closed, also if an
    // object of it was left open.
    if (!fapl || H5Pset_driver(fapl.get(), driver_id(), &info) < 0 ||
        H5Pset_fclose_degree(fapl.get(), H5F_CLOSE_STRONG) < 0)
        throw file_error("the file cannot be set up for writing");
    return fapl;
}

std::string held_file::failure() const {
    if (error_ == 0) return {};
    // What each step says, and the call it names when the system gave no errno.
    struct said {
        const char* what;
        const char* call;
    };
    static constexpr said steps[] = {
        {"cannot claim disk space for the file", "fallocate"},                               // claim
        {"cannot write the file", "pwrite"},                                                 // write
        {"cannot read the file back", "pread"},                                              // read
        {"cannot set the size of the file", "ftruncate"},                                    // resize
        {"cannot give back the disk space claimed beyond the end of the file", "ftruncate"}  // give_back
    };
    const said& s = steps[static_cast<std::size_t>(failed_)];
    return std::string(s.what) + ": " + failure_reason(error_, s.call);
}

void held_file::check() const {
    if (error_ != 0) throw file_error(failure());
}

void held_file::release_spare_blocks() noexcept {
    if (error_ != 0 || reached_ == 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(errno, step::give_back);
    // Truncating a file to its own size gives back the blocks held beyond it,
    // also those of a claim that failed part-way, which claimed_ does not
    // count: a failed fallocate keeps what it allocated.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size >= reached_) return;
    if (::ftruncate(fd_, st.st_size) != 0) return fail(errno, step::give_back);
    claimed_ = reached_ = size;
}

const held_file* held_file_of(hid_t object) noexcept {
    const hid_t driver = registered.load();
    if (driver < 0) return nullptr;
    const h5_id file(H5Iget_file_id(object));
    if (!file) return nullptr;
    const h5_id fapl(H5Fget_access_plist(file.get()));
    if (!fapl || H5Pget_driver(fapl.get()) != driver) return nullptr;
    void* handle = nullptr;
    if (H5Fget_vfd_handle(file.get(), H5P_DEFAULT, &handle) < 0 || handle == nullptr) return nullptr;
    return static_cast<const driver_handle*>(handle)->file;
}

}  // namespace tarvik
