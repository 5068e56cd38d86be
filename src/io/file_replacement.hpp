// Replacing a file: the target resolved and checked, a locked temporary beside
// it, the file written through the driver that holds what the write needs
// (held_file.hpp), the single checked close, and the durable rename.
#pragma once

#include <H5Cpp.h>

#include <filesystem>
#include <functional>
#include <string>

namespace tarvik {

// Writes a file: creates a temporary file in the target's directory, hands it
// to write, closes it, flushes it to disk, then renames it over the target and
// flushes the directory, so neither a failed write nor a power cut leaves the
// target empty, partial or gone.
//
// The target: a symbolic link (also one that dangles, also a chain of them)
// is followed and the file it ends at is written, the link stays; a link that
// lies in a sticky world-writable folder (such as /tmp) and belongs neither to
// this user nor to the folder's owner is not followed, as the kernel's rule for
// such links (fs.protected_symlinks) has it; a target that exists and is not a
// regular file (a FIFO, a device, a directory) is refused. Both leave the
// target as it is. So is a target in an append-only folder, which takes new
// files but lets none be renamed into it ("the folder DIR is append-only: no
// file can be renamed into it: Operation not permitted").
//
// The temporary is ".<hash of the target's name>.<slot>.tmp" in the first of
// temporary_slots slots that is free, and the writer holds an exclusive lock on
// it from its creation until it has been renamed (a lock of its open file
// description, else flock; a file system with neither refuses the write:
// "cannot lock a temporary file: No locks available"). A temporary whose lock
// can be taken belongs to no running writer (one that was killed): the writer
// removes those of its target's slots that it finds. The directory is never
// listed.
//
// The new file gets the permission bits (0777) of the file it replaces, never
// its set-user-ID, set-group-ID or sticky bit, and has them before its first
// byte is written: the temporary is made 0600 and given them at once (a
// failure fails the write: "cannot give the temporary file the permission
// bits 0640: ..."). A new file gets 0666 less the umask.
//
// The file is written through the held-file driver, which holds the disk
// blocks of every extension of the file before HDF5 writes into it and refuses
// one it cannot hold; the file is closed exactly once, and that close cannot
// fail. Any failure removes the temporary, leaves the target as it was and
// throws std::runtime_error(prefix + ": " + reason), the reason naming the
// step that failed in the system's words ("cannot claim disk space for the
// file: No space left on device", "cannot write the file: File too large",
// "cannot rename the temporary file into place: Operation not permitted"),
// HDF5 exceptions and file_error rewrapped (rethrow_h5_error, the file's own
// failure deciding); a temporary that cannot be removed is emptied and named
// at the end ("... (the temporary file P is left behind, emptied: it cannot be
// removed: REASON)"). An allocation that fails throws a std::bad_alloc whose
// what() is prefix + ": " + the step + ": out of memory"; any other exception
// passes on. write must not keep any object of the file open when it returns.
// Once the file has been renamed over the target it stays there: a failed
// flush of the folder then throws std::runtime_error(prefix + ": the file was
// replaced but may not be durable: cannot flush its folder to disk: " + the
// system's reason); a folder that cannot be opened is flushed with its whole
// file system when this user may not read it, and otherwise reported the same
// way ("...: cannot open its folder to flush it: ...").
void replace_file(const std::filesystem::path& target, const std::string& prefix,
                  const std::function<void(const H5::H5File&)>& write);

// As many writers of one target may run at once; one more fails with
// "cannot create a temporary file: all 16 of its names are taken by other
// writers". When something else holds some of the names (a FIFO, a directory,
// a link, a file this user cannot remove), the message names each kind of
// holder with the names it holds: "... are taken in DIR: by other writers
// (.h.0.tmp, ...); by a FIFO (.h.5.tmp)".
inline constexpr int temporary_slots = 16;

}  // namespace tarvik
