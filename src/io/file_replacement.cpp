#include "io/file_replacement.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <typeinfo>
#include <utility>
#include <vector>

#include "io/h5_error.hpp"
#include "io/held_file.hpp"

namespace tarvik {

namespace fs = std::filesystem;

namespace {

// ---- the target ------------------------------------------------------------------------

// A symbolic link is followed only where the kernel's rule for links in sticky
// world-writable folders lets it be: outside such a folder, or when it belongs
// to this user or to the folder's owner. Anyone may plant a link in /tmp; one
// followed there would replace whatever it names.
void check_link(const fs::path& link, const struct stat& st, const std::string& prefix) {
    fs::path dir = link.parent_path();
    if (dir.empty()) dir = ".";
    struct stat folder {};
    if (::stat(dir.c_str(), &folder) != 0) return;
    const bool sticky_world_writable = (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    if (sticky_world_writable && st.st_uid != ::geteuid() && st.st_uid != folder.st_uid)
        throw std::runtime_error(prefix + ": the symbolic link " + link.string() +
                                 " lies in a sticky world-writable folder and belongs to another user: " +
                                 failure_reason(EACCES, "symlink"));
}

// The file a chain of symbolic links ends at, existing or not: writing through
// a link (also a dangling one) writes that file and keeps the link. What exists
// at the end must be a regular file.
fs::path link_target(const fs::path& target, const std::string& prefix) {
    constexpr int max_links = 40;  // as the kernel's own limit
    fs::path real = target;
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(real.c_str(), &st) != 0) {
            const int err = errno;
            // A new file; a missing folder is named when the temporary cannot be made.
            if (err == ENOENT) return real;
            throw std::runtime_error(prefix + ": " + failure_reason(err, "lstat"));
        }
        if (S_ISREG(st.st_mode)) return real;
        if (!S_ISLNK(st.st_mode))
            throw std::runtime_error(prefix + ": " + (real == target ? "" : real.string() + " is ") +
                                     "not a regular file");
        if (hops == max_links) throw std::runtime_error(prefix + ": " + failure_reason(ELOOP, "readlink"));
        check_link(real, st, prefix);
        std::error_code ec;
        const fs::path next = fs::read_symlink(real, ec);
        if (ec) throw std::runtime_error(prefix + ": " + failure_reason(ec.value(), "readlink"));
        real = next.is_absolute() ? next : real.parent_path() / next;
    }
}

// ---- the temporary ---------------------------------------------------------------------

// An exclusive lock on the open file description of fd: it lasts while any
// descriptor of that description is open (a writer that forks shares it with
// its child), no other open of the file can take it, and the kernel drops it
// when its holder dies. Locks of open file descriptions do not meet the flock
// locks HDF5 takes on files it reads. Where the kernel or the file system has
// none (EINVAL, ENOLCK, EOPNOTSUPP), a flock lock, which behaves the same for
// these files. 0, EAGAIN when another holds it, or the errno of a lock that
// cannot be taken at all (ENOLCK: a file system without locks).
int lock_exclusive(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
    int err = errno;
    if (err == EAGAIN || err == EACCES) return EAGAIN;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    err = errno;
    return err == EWOULDBLOCK ? EAGAIN : err;
}

// Whether path still names the file open at fd.
bool names_file(const std::string& path, int fd) {
    struct stat open {
    }, named{};
    return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

// The name of slot `slot` of the temporaries of target: short whatever the
// target's name (FNV-1a of its bytes), so that every valid name has them.
std::string slot_name(const fs::path& target, int slot) {
    const std::string name = target.filename().native();
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : name) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char slot_file[40];
    std::snprintf(slot_file, sizeof slot_file, ".%016llx.%d.tmp", static_cast<unsigned long long>(hash), slot);
    return slot_file;
}

// What holds a slot's name: nothing, a running writer, or something this
// writer cannot remove (`what` says which).
struct slot_use {
    bool free = false;
    std::string what;  // empty: a running writer
};

const char* kind_of(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "a file of an unknown kind";
}

// Removes the temporary at path if no running writer holds it: its lock can be
// taken, and with the lock held path still names it. What holds the name now.
slot_use clear_if_abandoned(const std::string& path) {
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0) {
        const int err = errno;
        if (err == ENOENT) return {true, {}};
        return {false, "a name that cannot be examined: " + failure_reason(err, "lstat")};
    }
    // Only regular files are opened: nothing else is a temporary.
    if (!S_ISREG(named.st_mode)) return {false, kind_of(named.st_mode)};
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) return {true, {}};
        return {false, "a file this writer cannot open: " + failure_reason(err, "open")};
    }
    slot_use use;  // a file that changed under us is another writer's doing
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
        const int err = lock_exclusive(fd);
        if (err != 0 && err != EAGAIN) {
            use.what = "a file that cannot be locked: " + failure_reason(err, "fcntl");
        } else if (err == 0 && names_file(path, fd)) {
            if (::unlink(path.c_str()) == 0 || errno == ENOENT)
                use.free = true;
            else
                use.what = "a file this writer cannot remove: " + failure_reason(errno, "unlink");
        }
    }
    ::close(fd);
    return use;
}

// Why none of the slots could be taken: "all 16 of its names are taken by other
// writers", or, when something else holds some of them, each kind of holder
// with the names it holds.
std::string all_taken(const fs::path& dir, const fs::path& target, const std::vector<slot_use>& uses) {
    std::string text = "all " + std::to_string(temporary_slots) + " of its names are taken";
    std::vector<std::string> kinds;
    for (const slot_use& u : uses)
        if (std::find(kinds.begin(), kinds.end(), u.what) == kinds.end()) kinds.push_back(u.what);
    if (kinds == std::vector<std::string>{std::string()}) return text + " by other writers";
    text += " in " + (dir.empty() ? std::string(".") : dir.string()) + ":";
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        text += (k == 0 ? " by " : "; by ") + (kinds[k].empty() ? std::string("other writers") : kinds[k]) + " (";
        bool first = true;
        for (std::size_t slot = 0; slot < uses.size(); ++slot) {
            if (uses[slot].what != kinds[k]) continue;
            text += (first ? "" : ", ") + slot_name(target, static_cast<int>(slot));
            first = false;
        }
        text += ")";
    }
    return text;
}

// A new, empty file beside the target, open for reading and writing and
// locked, made with the permission bits `mode` (less the umask), removed when
// it goes unless it was renamed over the target.
class temporary {
public:
    temporary(const fs::path& target, const std::string& prefix, mode_t mode) {
        const fs::path dir = target.parent_path();
        std::vector<slot_use> uses;
        int slot = 0;
        for (; slot < temporary_slots && own_.fd < 0; ++slot) {
            own_.path = (dir / slot_name(target, slot)).string();
            slot_use use;  // a second try when an abandoned temporary was removed
            for (int attempt = 0; attempt < 2 && own_.fd < 0; ++attempt) {
                // O_EXCL: never a file (or link) that exists.
                const int fd = ::open(own_.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
                if (fd >= 0) {
                    // Another writer may take a file just made for abandoned and
                    // remove it: then the slot is left to it.
                    const int err = lock_exclusive(fd);
                    const bool named = names_file(own_.path, fd);
                    if (err == 0 && named) {
                        own_.fd = fd;
                    } else {
                        // A file that cannot be locked is not written unlocked:
                        // another writer could not tell it from an abandoned one.
                        if (err != 0 && err != EAGAIN && named) ::unlink(own_.path.c_str());
                        ::close(fd);
                        if (err != 0 && err != EAGAIN)
                            throw std::runtime_error(prefix +
                                                     ": cannot lock a temporary file: " + failure_reason(err, "flock"));
                    }
                    use = {};
                    break;
                }
                const int err = errno;
                if (err != EEXIST)
                    throw std::runtime_error(prefix +
                                             ": cannot create a temporary file: " + failure_reason(err, "open"));
                use = clear_if_abandoned(own_.path);
                if (!use.free) break;
                use = {};  // lost to a writer twice
            }
            if (own_.fd < 0) uses.push_back(std::move(use));
        }
        if (own_.fd < 0)
            throw std::runtime_error(prefix + ": cannot create a temporary file: " + all_taken(dir, target, uses));
        // Temporaries that killed writers left in the later slots. Should this
        // throw, own_ removes the temporary and lets its lock go.
        for (; slot < temporary_slots; ++slot) clear_if_abandoned((dir / slot_name(target, slot)).string());
    }
    temporary(const temporary&) = delete;
    temporary& operator=(const temporary&) = delete;

    int fd() const noexcept { return own_.fd; }
    const std::string& path() const noexcept { return own_.path; }

    // Removes the file (the lock is held: the path names it) and closes it.
    // What cannot be removed (a folder that forbids it) is emptied, so that it
    // keeps no space, and named in what is returned, for the message of the
    // failure; "" when the file is gone.
    std::string discard() noexcept { return own_.discard(); }

    // The descriptor stays open, for HDF5 still holds it (a close that failed).
    void keep_descriptor() noexcept { own_.keep_descriptor = true; }

    // Gives the file the permission bits `bits`, unless it has them: before
    // its first byte is written, so that no one may read it who may not read
    // the file it becomes. A failure discards it and throws.
    void set_mode(mode_t bits, const std::string& prefix) {
        struct stat st {};
        if (::fstat(own_.fd, &st) == 0 && (st.st_mode & 07777) == bits) return;
        if (::fchmod(own_.fd, bits) == 0) return;
        const int err = errno;
        char octal[8];
        std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(bits));
        const std::string reason = failure_reason(err, "fchmod");
        throw std::runtime_error(prefix + ": cannot give the temporary file the permission bits " + octal + ": " +
                                 reason + discard());
    }

    // Renames the file over target. The descriptor stays open (and so the
    // lock held) until close(): the path is the target's now, and no longer
    // this writer's to remove.
    void rename_over(const fs::path& target, const std::string& prefix) {
        if (::rename(own_.path.c_str(), target.c_str()) != 0) {
            const int err = errno;
            const std::string reason = failure_reason(err, "rename");
            throw std::runtime_error(prefix + ": cannot rename the temporary file into place: " + reason + discard());
        }
        own_.renamed = true;
    }

    // Closes the file once renamed (and so drops the lock).
    void close() noexcept { own_.discard(); }

private:
    // The file once made: removed and closed when it goes, also when the
    // constructor throws after making it.
    struct owned {
        std::string path;
        int fd = -1;
        bool keep_descriptor = false;
        bool renamed = false;
        owned() = default;
        owned(const owned&) = delete;
        owned& operator=(const owned&) = delete;
        ~owned() { discard(); }
        std::string discard() noexcept {
            if (fd < 0) return {};
            std::string left;
            if (!renamed && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
                const int err = errno;
                const bool emptied = ::ftruncate(fd, 0) == 0;
                try {
                    left = " (the temporary file " + path + " is left behind" + (emptied ? ", emptied" : "") +
                           ": it cannot be removed: " + failure_reason(err, "unlink") + ")";
                } catch (...) {
                    // Out of memory: the message goes without the note.
                }
            }
            if (!keep_descriptor) ::close(fd);
            fd = -1;
            return left;
        }
    };
    owned own_;
};

// ---- the folder ------------------------------------------------------------------------

// The target's folder, open from before the temporary is made until the rename
// has been flushed: the rename lives in the folder, which is flushed after it.
class folder {
public:
    explicit folder(fs::path dir) : path_(std::move(dir)) {
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
        if (fd_ < 0) open_error_ = errno;
    }
    folder(const folder&) = delete;
    folder& operator=(const folder&) = delete;
    ~folder() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool opened() const noexcept { return fd_ >= 0; }

    // An append-only folder (chattr +a) takes new files but lets none be
    // renamed or removed: a write there would leave its whole temporary
    // behind. Refused before anything is made. A file system without these
    // flags, or a folder that cannot be opened, is left to the rename.
    void refuse_append_only(const std::string& prefix) const {
        int flags = 0;
        if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_APPEND_FL) == 0) return;
        throw std::runtime_error(prefix + ": the folder " + path_.string() +
                                 " is append-only: no file can be renamed into it: " + system_reason(EPERM));
    }

    // Flushes the folder to disk, once the file (open at file_fd while the
    // folder could not be opened) has been renamed into it: what keeps it
    // from being durable, or "". A folder this user may not open (no read
    // permission) is flushed with the whole file system that holds it; a file
    // system that cannot flush a folder (EINVAL) is left as it is.
    std::string flush(int file_fd) const {
        if (fd_ < 0 && (open_error_ == EACCES || open_error_ == EPERM)) {
            if (::syncfs(file_fd) == 0) return {};
            const int err = errno;
            return "its folder cannot be opened (" + system_reason(open_error_) +
                   ") and its file system cannot be flushed to disk: " + failure_reason(err, "syncfs");
        }
        int fd = fd_;
        if (fd < 0) {
            fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
            if (fd < 0) return "cannot open its folder to flush it: " + failure_reason(errno, "open");
        }
        const int err = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
        if (fd != fd_) ::close(fd);
        return err != 0 ? "cannot flush its folder to disk: " + failure_reason(err, "fsync") : std::string();
    }

private:
    fs::path path_;
    int fd_ = -1;
    int open_error_ = 0;
};

// ---- the file --------------------------------------------------------------------------

// A file being written through the held-file driver, closed exactly once: a
// failed close must be reported, not swallowed in a destructor, and HDF5's own
// file object would close again. The writer works through a second reference
// (the object below), whose close only drops that reference; the checked close
// is the last one.
class written_file {
public:
    written_file(const std::string& path, held_file& held) : held_(held) {
        const h5_id fapl = held.access_plist();
        id_ = h5_id(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl.get()));
        if (!id_) {
            const int err = held.error();
            throw file_error("the file cannot be created" +
                             (err != 0 ? ": " + failure_reason(err, "H5Fcreate") : std::string()));
        }
        file_.emplace(id_.get());  // a reference of its own
    }
    written_file(const written_file&) = delete;
    written_file& operator=(const written_file&) = delete;
    ~written_file() {
        file_.reset();
        if (!id_) return;
        held_.begin_close();
        H5Fclose(id_.release());
    }

    const H5::H5File& file() const { return *file_; }

    // Flushes and closes the file, then gives back the blocks claimed beyond
    // its end; throws file_error saying which step failed, in the system's
    // words, when one of them did. The file is never closed again.
    void close() {
        file_.reset();
        held_.begin_close();
        const herr_t closed = H5Fclose(id_.release());
        held_.check();
        // Cannot happen: the driver lets no close fail, and a strong close
        // closes what is still open.
        if (closed < 0 || held_.open()) throw file_error("the file cannot be closed");
        held_.release_spare_blocks();
        held_.check();
    }

private:
    held_file& held_;
    std::optional<H5::H5File> file_;
    h5_id id_;  // the last reference, given up to the checked close
};

// std::bad_alloc that says which step of a write ran out of memory, and of
// which file: a std::bad_alloc still (MemoryError in Python).
class out_of_memory : public std::bad_alloc {
public:
    explicit out_of_memory(const std::string& what) : what_(what) {}
    const char* what() const noexcept override { return what_.what(); }

private:
    std::runtime_error what_;  // a copy that cannot throw
};

// Called while the exception of a failed write is handled, once its temporary
// has been discarded: rethrown as rethrow_h5_error has it, the file's own
// failure deciding over HDF5's (file_failure), with what was left behind
// (left, from temporary::discard) said at the end of a std::runtime_error.
[[noreturn]] void rethrow_failed_write(const std::string& prefix, const std::string& file_failure,
                                       const std::string& left) {
    try {
        rethrow_h5_error(prefix, file_failure);
    } catch (const std::runtime_error& e) {
        if (left.empty() || typeid(e) != typeid(std::runtime_error)) throw;
        throw std::runtime_error(e.what() + left);
    }
}

// The permission bits (0777) of the file at path, if there is one: its
// set-user-ID, set-group-ID and sticky bits were its owner's to give, and the
// new file belongs to this user.
std::optional<mode_t> permission_bits(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mode & 0777;
}

// replace_file, with the step it is at in `step`, for a failed allocation.
void replace(const fs::path& target, const std::string& prefix, const std::function<void(const H5::H5File&)>& write,
             const char*& step) {
    const fs::path real = link_target(target, prefix);
    fs::path dir = real.parent_path();
    if (dir.empty()) dir = ".";
    const folder place(dir);
    place.refuse_append_only(prefix);
    // A new file gets what the kernel gives one (0666 less the umask); one
    // that replaces a file starts private and gets that file's bits before
    // its first byte is written: never more than the file will have.
    const std::optional<mode_t> bits = permission_bits(real);
    temporary tmp(real, prefix, bits ? 0600 : 0666);
    if (bits) tmp.set_mode(*bits, prefix);
    step = "cannot write the file";
    // On the heap: should HDF5 keep the file open after all, the driver's
    // state must outlive this call.
    auto held = std::make_unique<held_file>(tmp.fd());
    try {
        {
            written_file file(tmp.path(), *held);
            write(file.file());
            file.close();
        }
        // Durable before it replaces anything: after a crash the target is the
        // old file or the complete new one.
        if (::fsync(tmp.fd()) != 0)
            throw std::runtime_error(prefix + ": cannot flush the file to disk: " + failure_reason(errno, "fsync"));
    } catch (...) {
        std::string failure;
        try {
            failure = held->failure();
        } catch (...) {
            // Out of memory: the message is HDF5's.
        }
        if (held->open()) {
            held.release();
            tmp.keep_descriptor();
        }
        const std::string left = tmp.discard();
        rethrow_failed_write(prefix, failure, left);
    }
    // The file replaced may have changed since.
    if (const std::optional<mode_t> now = permission_bits(real)) tmp.set_mode(*now, prefix);
    step = "cannot rename the temporary file into place";
    tmp.rename_over(real, prefix);
    step = "the file was replaced but may not be durable: cannot flush its folder to disk";
    // The rename itself lives in the folder. The new file is in place
    // whatever happens now: a failure says that it may not outlast a crash.
    if (place.opened()) tmp.close();
    const std::string not_flushed = place.flush(tmp.fd());
    tmp.close();
    if (!not_flushed.empty())
        throw std::runtime_error(prefix + ": the file was replaced but may not be durable: " + not_flushed);
}

}  // namespace

void replace_file(const fs::path& target, const std::string& prefix,
                  const std::function<void(const H5::H5File&)>& write) {
    const char* step = "cannot create a temporary file";
    try {
        replace(target, prefix, write, step);
    } catch (const out_of_memory&) {
        throw;  // a nested write's, which says it
    } catch (const std::bad_alloc&) {
        throw out_of_memory(prefix + ": " + step + ": out of memory");
    }
}

}  // namespace tarvik
