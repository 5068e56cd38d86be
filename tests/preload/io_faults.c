/* A library the writers' tests preload into a child process: it records the
 * calls by which a writer makes, sizes, writes and locks its temporary and
 * makes it durable, and fails them on request, as a disk or a file system
 * would.
 *
 * Environment (each optional):
 *   IO_FAULTS_LOG        file that gets one line per call made on a path under
 *                        IO_FAULTS_UNDER: "fsync file PATH", "fsync directory
 *                        PATH", "fdatasync file PATH", "syncfs PATH", "rename
 *                        FROM TO", "unlink PATH", "ofd-lock PATH", "flock PATH",
 *                        "fchmod PATH MODE", "ftruncate PATH LENGTH",
 *                        "fallocate PATH", "open directory PATH", and "write
 *                        PATH MODE" for every pwrite, MODE (octal) being the
 *                        file's permission bits as the write finds them
 *   IO_FAULTS_UNDER      the folder whose paths are recorded and failed
 *   IO_FAULTS_FSYNC_FILE errno with which fsync of a regular file fails
 *   IO_FAULTS_FSYNC_DIR  errno with which fsync of a directory fails
 *   IO_FAULTS_SYNCFS     errno with which syncfs fails
 *   IO_FAULTS_OFD_LOCK   errno with which F_OFD_SETLK fails
 *   IO_FAULTS_FLOCK      errno with which flock fails
 *   IO_FAULTS_FCHMOD     errno with which fchmod fails
 *   IO_FAULTS_FTRUNCATE  errno with which ftruncate fails
 *   IO_FAULTS_FALLOCATE  errno with which fallocate fails
 *   IO_FAULTS_PWRITE     errno with which pwrite fails
 *   IO_FAULTS_RENAME     errno with which rename fails
 *   IO_FAULTS_UNLINK     errno with which unlink fails
 *   IO_FAULTS_OPEN_DIR   errno with which opening IO_FAULTS_UNDER itself as a
 *                        directory fails
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static void* next(const char* name) { return dlsym(RTLD_NEXT, name); }

/* The path fd is open on, when it lies under IO_FAULTS_UNDER; else 0. */
static int watched_fd(int fd, char* path, size_t size) {
    const char* under = getenv("IO_FAULTS_UNDER");
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, size - 1);
    if (under == NULL || n <= 0) return 0;
    path[n] = '\0';
    return strncmp(path, under, strlen(under)) == 0;
}

static int watched_path(const char* path) {
    const char* under = getenv("IO_FAULTS_UNDER");
    char real[PATH_MAX];
    if (under == NULL || path == NULL) return 0;
    /* A relative path lies under the working folder. */
    if (path[0] != '/' && getcwd(real, sizeof real) != NULL) return strncmp(real, under, strlen(under)) == 0;
    return strncmp(path, under, strlen(under)) == 0;
}

static void record(const char* what, const char* a, const char* b) {
    const char* log = getenv("IO_FAULTS_LOG");
    if (log == NULL) return;
    const int saved = errno;
    FILE* f = fopen(log, "a");
    if (f != NULL) {
        fprintf(f, b != NULL ? "%s %s %s\n" : "%s %s\n", what, a, b);
        fclose(f);
    }
    errno = saved;
}

/* The errno a variable asks for, or 0. */
static int asked(const char* variable) {
    const char* v = getenv(variable);
    return v != NULL ? atoi(v) : 0;
}

static int synced(int fd, const char* call, int (*real)(int)) {
    char path[PATH_MAX];
    if (watched_fd(fd, path, sizeof path)) {
        struct stat st;
        const int directory = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
        char what[32];
        snprintf(what, sizeof what, "%s %s", call, directory ? "directory" : "file");
        record(what, path, NULL);
        const int err = asked(directory ? "IO_FAULTS_FSYNC_DIR" : "IO_FAULTS_FSYNC_FILE");
        if (err != 0) {
            errno = err;
            return -1;
        }
    }
    return real(fd);
}

int fsync(int fd) { return synced(fd, "fsync", (int (*)(int))next("fsync")); }
int fdatasync(int fd) { return synced(fd, "fdatasync", (int (*)(int))next("fdatasync")); }

/* Fails the call with the errno a variable asks for: -1, or 0 when it asks for none. */
static int failed(const char* variable) {
    const int err = asked(variable);
    if (err == 0) return 0;
    errno = err;
    return -1;
}

int rename(const char* from, const char* to) {
    if (watched_path(to)) {
        record("rename", from, to);
        if (failed("IO_FAULTS_RENAME")) return -1;
    }
    return ((int (*)(const char*, const char*))next("rename"))(from, to);
}

int unlink(const char* path) {
    if (watched_path(path)) {
        record("unlink", path, NULL);
        if (failed("IO_FAULTS_UNLINK")) return -1;
    }
    return ((int (*)(const char*))next("unlink"))(path);
}

int syncfs(int fd) {
    char path[PATH_MAX];
    if (watched_fd(fd, path, sizeof path)) {
        record("syncfs", path, NULL);
        if (failed("IO_FAULTS_SYNCFS")) return -1;
    }
    return ((int (*)(int))next("syncfs"))(fd);
}

int fchmod(int fd, mode_t mode) {
    char path[PATH_MAX];
    if (watched_fd(fd, path, sizeof path)) {
        char bits[16];
        snprintf(bits, sizeof bits, "0%o", (unsigned)mode);
        record("fchmod", path, bits);
        if (failed("IO_FAULTS_FCHMOD")) return -1;
    }
    return ((int (*)(int, mode_t))next("fchmod"))(fd, mode);
}

static int truncated(const char* name, int fd, off_t length) {
    char path[PATH_MAX];
    if (watched_fd(fd, path, sizeof path)) {
        char at[32];
        snprintf(at, sizeof at, "%lld", (long long)length);
        record("ftruncate", path, at);
        if (failed("IO_FAULTS_FTRUNCATE")) return -1;
    }
    return ((int (*)(int, off_t))next(name))(fd, length);
}

int ftruncate(int fd, off_t length) { return truncated("ftruncate", fd, length); }
int ftruncate64(int fd, off_t length) { return truncated("ftruncate64", fd, length); }

static int allocated(const char* name, int fd, int mode, off_t offset, off_t length) {
    char path[PATH_MAX];
    if (watched_fd(fd, path, sizeof path)) {
        record("fallocate", path, NULL);
        if (failed("IO_FAULTS_FALLOCATE")) return -1;
    }
    return ((int (*)(int, int, off_t, off_t))next(name))(fd, mode, offset, length);
}

int fallocate(int fd, int mode, off_t offset, off_t length) { return allocated("fallocate", fd, mode, offset, length); }
int fallocate64(int fd, int mode, off_t offset, off_t length) {
    return allocated("fallocate64", fd, mode, offset, length);
}

static ssize_t written(const char* name, int fd, const void* buf, size_t size, off_t offset) {
    char path[PATH_MAX];
    if (watched_fd(fd, path, sizeof path)) {
        struct stat st;
        char bits[16] = "?";
        if (fstat(fd, &st) == 0) snprintf(bits, sizeof bits, "0%o", (unsigned)(st.st_mode & 07777));
        record("write", path, bits);
        if (failed("IO_FAULTS_PWRITE")) return -1;
    }
    return ((ssize_t (*)(int, const void*, size_t, off_t))next(name))(fd, buf, size, offset);
}

ssize_t pwrite(int fd, const void* buf, size_t size, off_t offset) { return written("pwrite", fd, buf, size, offset); }
ssize_t pwrite64(int fd, const void* buf, size_t size, off_t offset) {
    return written("pwrite64", fd, buf, size, offset);
}

/* Only opens of IO_FAULTS_UNDER itself as a directory are failed. */
static int opened_directory(const char* path, int flags) {
    const char* under = getenv("IO_FAULTS_UNDER");
    if (under == NULL || path == NULL || !(flags & O_DIRECTORY)) return 0;
    size_t n = strlen(path);
    while (n > 1 && path[n - 1] == '/') --n;
    if (n != strlen(under) || strncmp(path, under, n) != 0) return 0;
    record("open directory", path, NULL);
    return failed("IO_FAULTS_OPEN_DIR");
}

/* open's third argument is there only with O_CREAT or O_TMPFILE. */
static int opened(const char* name, const char* path, int flags, va_list ap) {
    const mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
    if (opened_directory(path, flags)) return -1;
    return ((int (*)(const char*, int, mode_t))next(name))(path, flags, mode);
}

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int fd = opened("open", path, flags, ap);
    va_end(ap);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int fd = opened("open64", path, flags, ap);
    va_end(ap);
    return fd;
}

int flock(int fd, int op) {
    char path[PATH_MAX];
    if (watched_fd(fd, path, sizeof path) && (op & (LOCK_EX | LOCK_SH))) {
        record("flock", path, NULL);
        const int err = asked("IO_FAULTS_FLOCK");
        if (err != 0) {
            errno = err;
            return -1;
        }
    }
    return ((int (*)(int, int))next("flock"))(fd, op);
}

static int locked(const char* name, int fd, int cmd, void* arg) {
    char path[PATH_MAX];
    if (cmd == F_OFD_SETLK && watched_fd(fd, path, sizeof path)) {
        record("ofd-lock", path, NULL);
        const int err = asked("IO_FAULTS_OFD_LOCK");
        if (err != 0) {
            errno = err;
            return -1;
        }
    }
    return ((int (*)(int, int, void*))next(name))(fd, cmd, arg);
}

/* fcntl's third argument is an int or a pointer; both pass as one. */
int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return locked("fcntl", fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return locked("fcntl64", fd, cmd, arg);
}
