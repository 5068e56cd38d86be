// Replacing a file: the temporary beside the target, the disk space a write
// needs held ahead of it, the single checked close, and the durable rename.
#pragma once

#include <H5Cpp.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace tarvik {

// Writes a file: creates a fresh temporary file in the target's directory,
// hands it to write, closes it, flushes it to disk, then renames it over the
// target and flushes the directory, so neither a failed write nor a power cut
// leaves the target empty, partial or gone. The file is closed exactly once
// and a failed close is reported like any other failure (HDF5's own file
// object would close again and crash). A target that is a symbolic link (also
// one that dangles) is followed: the file it names is written, the link stays.
// On failure the temporary is removed and the exception passes on (HDF5
// exceptions and file_error rewrapped with prefix); failures of the file system
// itself become std::runtime_error(prefix + ": " + reason). write must not keep
// any object of the file open when it returns. Temporaries that earlier writers
// of the same target left behind when they were killed are removed first.
void replace_file(const std::filesystem::path& target, const std::string& prefix,
                  const std::function<void(const H5::H5File&)>& write);

// Disk blocks for a file being written are claimed ahead of HDF5's writes:
// HDF5 cannot recover from a close that fails (it crashes when the process
// exits), and its close writes the metadata it holds, so a disk that fills up
// must fail a write of ours instead. reserve_file_space makes sure that the
// blocks from the start of the file (object: any object of it) to its end plus
// `more` bytes plus metadata_reserve_bytes are allocated (FALLOC_FL_KEEP_SIZE:
// the file's size stays); file_error with the system's reason (a full disk)
// when they cannot be. File systems that cannot reserve are written as they
// can. replace_file reserves when it creates the file, the chunk writer before
// each batch of chunks.
inline constexpr std::uint64_t metadata_reserve_bytes = std::uint64_t{1} << 20;
void reserve_file_space(hid_t object, std::uint64_t more);

}  // namespace tarvik
