// The file driver of the files the writers make: one place that sizes and
// holds the disk space a write needs, and makes sure that HDF5's close of the
// file cannot fail.
//
// HDF5 cannot recover from a close that fails: it frees the file's structures
// but keeps its identifier, and closes it again when the library shuts down at
// exit, which crashes the process. Its close writes the metadata it holds, so
// any write that fails there (a full disk, a file size limit, an I/O error, a
// file system without fallocate that only finds out it is full when written)
// would do it. The driver below writes like HDF5's default one (pread/pwrite on
// a descriptor, the same features, so the files are byte for byte the same and
// carry nothing of the driver), with two differences:
//   - when HDF5 extends the file's allocated space, the blocks up to the new
//     end are claimed at once (fallocate, a little more ahead to save calls),
//     except on btrfs, which keeps every extent whole while any block of it
//     is in use: the blocks claimed beyond the end of the complete file, and
//     those written again once on the disk, would stay held there (on btrfs
//     raw data is not sent to the disk early either, for the same reason);
//   - a claim that fails (a full disk, or an end beyond the file size limit,
//     RLIMIT_FSIZE) and a write that fails anyway (a file system that cannot
//     claim blocks, an I/O error) fail the file: the errno is remembered with
//     the step that failed (the first only), nothing more goes to the disk
//     (and no call of the driver reaches beyond the file size limit, so that
//     SIGXFSZ, which kills by default, never comes), raw data is dropped, and
//     metadata is kept in memory, where later reads find it, so that HDF5
//     stays consistent.
// HDF5 is told of none of this, so that no call of HDF5 fails for it, its
// close least of all: HDF5 would print its error stack, take paths of its own
// to undo what it began, and a failed close crashes the process at exit. The
// writer checks the file instead (the chunk writer after every chunk, the
// header after every attribute), stops at once, reports the failure in the
// system's words with the step that failed, and discards the file.
#pragma once

#include <H5Cpp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "io/h5_error.hpp"

namespace tarvik {

struct held_file_faults;

// One file being written through the driver, on a descriptor opened for
// reading and writing (and locked) by the caller, who closes it: the driver
// never does. Lives as long as HDF5 has the file open; HDF5 opens a file it
// creates twice, and what must last across both opens lives here.
class held_file {
public:
    explicit held_file(int fd) noexcept;
    held_file(const held_file&) = delete;
    held_file& operator=(const held_file&) = delete;

    // A file-access property list that writes through the driver onto this
    // file; std::runtime_error when the driver cannot be registered.
    h5_id access_plist();

    // From now on not even a failed read is reported to HDF5: called just
    // before the file is closed.
    void begin_close() noexcept { closing_ = true; }

    // The errno of the first claim of space, write, read or size change that
    // failed, or 0.
    int error() const noexcept { return error_; }

    // What failed, in words, with the system's reason ("cannot claim disk
    // space for the file: No space left on device"), or "".
    std::string failure() const;

    // Throws file_error(failure()) when the file has failed.
    void check() const;

    // Whether HDF5 still has the file open (a close that has not closed it:
    // objects of the file still open).
    bool open() const noexcept { return opens_ > 0; }

    // Gives back every block held beyond the end of the complete file: those
    // claimed ahead, and those a claim that failed part-way left allocated
    // (ext4 keeps what a failed fallocate allocated). A failure fails the
    // file, for the blocks would stay held.
    void release_spare_blocks() noexcept;

    // For the driver's callbacks.
    struct access;

private:
    // The steps of the driver that can fail the file.
    enum class step : unsigned char { claim, write, read, resize, give_back };

    // Fails the file with err (if it is not 0) at step s, unless it has failed.
    void fail(int err, step s) noexcept {
        if (error_ != 0 || err == 0) return;
        error_ = err;
        failed_ = s;
    }

    int fd_;
    int error_ = 0;
    step failed_ = step::write;
    bool closing_ = false;
    bool can_claim_ = true;         // the file system holds blocks ahead (fallocate)
    bool write_back_early_ = true;  // raw data is sent to the disk as it comes
    std::uint64_t claimed_ = 0;     // the blocks of [0, claimed_) are held
    std::uint64_t reached_ = 0;     // the furthest end a claim asked for, held or not
    // Raw data written since the disk was last asked to write it out.
    std::uint64_t unsynced_from_ = UINT64_MAX, unsynced_to_ = 0, unsynced_bytes_ = 0;
    held_file_faults* faults_;  // the test seam's plan, null outside tests
    long writes_ = 0;           // writes so far, counted for the plan
    long reads_ = 0;            // reads so far, counted for the plan
    int opens_ = 0;
    // Metadata written after a failure, in pages of page_bytes by page number.
    std::map<std::uint64_t, std::unique_ptr<std::uint8_t[]>> pages_;
};

// The held file that object belongs to, or null when its file is not written
// through the driver.
const held_file* held_file_of(hid_t object) noexcept;

// ---- the test seam ----------------------------------------------------------------------
// The writers' one test seam, which no production code installs: the driver
// looks at it once per file it opens and, with no plan installed, takes no
// other path. With a plan installed, the files made from then on fail their
// n-th write (from 0) with ENOSPC, as on a full file system that cannot claim
// blocks ahead, and count the raw-data writes HDF5 still hands the driver after
// the failure (a writer stops at its first failed chunk); or fail their n-th
// read with EIO, as a disk that cannot read back what it was given.
struct held_file_faults {
    long failing_write = -1;  // negative: no write fails
    long raw_writes_after_failure = 0;
    long failing_read = -1;  // negative: no read fails
};

// Installs plan (null: none) for the files made from now on; the plan must
// outlive them.
void install_held_file_faults(held_file_faults* plan) noexcept;

}  // namespace tarvik
