// The chunk codec of both file formats: the zlib-wrapped deflate streams that
// HDF5's deflate filter writes and reads, made and checked by ISA-L's igzip.
//
// HDF5 runs zlib inside its filter pipeline, one chunk after the other on one
// thread; igzip compresses the scan and dataset matrices several times faster
// at the same size (within 1 to 2 % of zlib's level 3 on echo data) and
// inflates them faster too, and chunks are independent, so the I/O layer
// compresses and inflates them on the whole team (chunks.hpp). Every stream is
// a standard zlib stream: HDF5, h5py and every HDF5 tool read the files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarvik::deflate {

// The level HDF5's deflate filter records in the files (its own level 3);
// igzip's level 2 makes streams of about that size.
inline constexpr unsigned recorded_level = 3;

// Compresses one chunk at a time; one per thread (it holds about 400 KiB of
// state, made once).
class compressor {
public:
    compressor();
    compressor(const compressor& other);
    compressor& operator=(const compressor&) = delete;
    ~compressor();

    // The zlib stream of the n bytes at in, written to out (room for cap
    // bytes); its size, or 0 when it needs more than cap bytes.
    std::size_t compress(const void* in, std::size_t n, void* out, std::size_t cap) noexcept;

private:
    struct state;
    std::unique_ptr<state> state_;
};

enum class inflated {
    exact,      // the stream held exactly the bytes expected, and its checksum matched
    too_short,  // a complete stream of fewer bytes
    too_long,   // more bytes than expected
    corrupt,    // not a zlib stream, truncated, or a wrong checksum
};

// Inflates one chunk at a time; one per thread (about 85 KiB of state).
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
// makes it (zlib's own bound with room to spare): a stored chunk larger than
// this for its size is no deflate output.
std::uint64_t stream_bound(std::uint64_t n) noexcept;

}  // namespace tarvik::deflate
