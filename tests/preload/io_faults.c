/* A library the writers' tests preload into a child process: it records the
 * calls by which a writer makes its file durable and locks its temporary, and
 * fails them on request, as a disk or a file system would.
 *
 * Environment (each optional):
 *   IO_FAULTS_LOG        file that gets one line per call made on a path under
 *                        IO_FAULTS_UNDER: "fsync file PATH", "fsync directory
 *                        PATH", "fdatasync file PATH", "rename FROM TO",
 *                        "ofd-lock PATH", "flock PATH"
 *   IO_FAULTS_UNDER      the folder whose paths are recorded and failed
 *   IO_FAULTS_FSYNC_FILE errno with which fsync of a regular file fails
 *   IO_FAULTS_FSYNC_DIR  errno with which fsync of a directory fails
 *   IO_FAULTS_OFD_LOCK   errno with which F_OFD_SETLK fails
 *   IO_FAULTS_FLOCK      errno with which flock fails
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

int rename(const char* from, const char* to) {
    if (watched_path(to)) record("rename", from, to);
    return ((int (*)(const char*, const char*))next("rename"))(from, to);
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
