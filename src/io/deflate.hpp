// The chunk codec of both file formats: the zlib-wrapped deflate streams that
// HDF5's deflate filter writes and reads, made and checked by libdeflate.
//
// HDF5 runs zlib inside its filter pipeline, one chunk after the other on one
// thread; libdeflate compresses the scan and dataset matrices several times
// faster at zlib's level-3 size or smaller and inflates them faster too, and
// chunks are independent, so the I/O layer compresses and inflates them on the
// whole team (chunk_write.hpp, chunk_read.hpp). Every stream is a standard zlib stream: HDF5, h5py
// and every HDF5 tool read the files.
//
// A chunk's stream is a function of its bytes and of what they are (integers
// or floats) alone: libdeflate's matchfinders work on offsets into the input,
// never on where the input or the compressor's state lie, so a file is the
// same bytes whichever thread, process or machine wrote it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarvik::deflate {

// The level HDF5's deflate filter records in the files (its own level 3);
// the levels below make streams of about that size or smaller.
inline constexpr unsigned recorded_level = 3;

// What a chunk's values are: integers (and strings) are compressed at
// libdeflate's level 1, floats at level 1 or 2 by the float rule below.
// Measured per core on 1 MiB chunks against zlib's level 3 (README, File
// formats): on int8 scans and on float X after a low-pass or band-pass filter
// (normalized or not) level 1 makes streams as small as level 2 or smaller,
// both below zlib's, at 1.5 times level 2's speed; on float X that holds
// repeated strings (as it is, or only normalized, smoothed or detrended) level
// 1 comes out 2 to 4 % larger than zlib's, level 2 smaller or within 1 %.
enum class values { integers, floats };

// The float rule: a float chunk of at least probe_min_bytes is probed, its
// first probe_bytes deflated at level 1 and, when that leaves at least
// probe_fraction of them, at level 2 too; the chunk is compressed at level 1
// when both hold (the probe barely shrinks, and level 2 makes it no smaller
// than level 1), else at level 2, as a shorter chunk is. The probe costs some
// 2 to 4 % of a chunk's level-1 time.
inline constexpr std::size_t probe_bytes = std::size_t{16} << 10;
inline constexpr std::size_t probe_min_bytes = 4 * probe_bytes;
inline constexpr double probe_fraction = 0.9;

// Compresses one chunk at a time; one per thread (it holds libdeflate's state,
// made once: 200 KiB for integers, 850 KiB for floats).
class compressor {
public:
    explicit compressor(values kind);
    compressor(const compressor& other);
    compressor& operator=(const compressor&) = delete;
    ~compressor();

    // The zlib stream of the n bytes at in, written to out (room for cap
    // bytes); its size, or 0 when it needs more than cap bytes.
    std::size_t compress(const void* in, std::size_t n, void* out, std::size_t cap) noexcept;

private:
    struct state;
    values kind_;
    std::unique_ptr<state> state_;
};

enum class inflated {
    exact,      // the stream held exactly the bytes expected, and its checksum matched
    too_short,  // a complete stream of fewer bytes
    too_long,   // more bytes than expected
    corrupt,    // not a zlib stream, truncated, or a wrong checksum
};

// Inflates one chunk at a time; one per thread (11 KiB of state).
class inflater {
public:
    inflater();
    inflater(const inflater& other);
    inflater& operator=(const inflater&) = delete;
    ~inflater();

    // Inflates the zlib stream of n bytes at in into out, which has room for
    // exactly `expected` bytes; nothing is written beyond them. Bytes after
    // the end of the stream are ignored, as zlib does.
    inflated inflate(const void* in, std::size_t n, void* out, std::size_t expected) noexcept;

private:
    struct state;
    std::unique_ptr<state> state_;
};

// The most bytes a stream of n input bytes can take as any deflate encoder
// makes it (zlib's and libdeflate's own bounds with room to spare): a stored
// chunk larger than this for its size is no deflate output.
std::uint64_t stream_bound(std::uint64_t n) noexcept;

}  // namespace tarvik::deflate
