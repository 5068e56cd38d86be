// Undoing a chunk's filter pipeline on the team, every step checked.
//
// HDF5 trusts what its filters make of a chunk: a chunk whose deflate stream
// inflates to fewer bytes than the chunk holds is copied out of the shorter
// buffer whole, and shuffle and fletcher32 run over whatever inflate made. The
// chunk reader (chunk_read.hpp) therefore undoes the filters that the files
// tarvik reads are written with itself: deflate, and HDF5's shuffle and
// fletcher32 filters, exactly as HDF5 defines them. Each step of a chunk knows
// the bytes it must make, so a chunk is refused before any value of it is used
// unless it decodes to exactly the bytes of the chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "io/deflate.hpp"

namespace tarvik {

// One filter of a chunked dataset's pipeline, as the chunk reader sees it.
enum class chunk_filter_kind : std::uint8_t {
    deflate,
    shuffle,
    fletcher32,
    undecodable,  // any other filter, deflate or fletcher32 a second time, a shuffle without its element size
};

struct chunk_filter {
    chunk_filter_kind kind;
    unsigned position;  // in the pipeline: bit `position` of a chunk's filter mask says the chunk skipped it
    unsigned element;   // shuffle: the bytes of one element, as the filter's parameter records them
    std::string shown;  // undecodable: how messages name it ("lzf (32000)")
};

// The filters of a chunked dataset, in the order the writer applied them (the
// reader undoes them from the last). Every undecodable one is optional: a
// chunk that did not skip it is refused.
struct chunk_filters {
    std::vector<chunk_filter> stages;
    bool has(chunk_filter_kind kind) const;
    // Whether every filter is a shuffle of one-byte elements, which keeps
    // every byte in place: a chunk's stored bytes are then its values,
    // whatever its mask says it skipped.
    bool identity() const;
    // The most bytes a chunk of chunk_bytes stores through these filters, as
    // any deflate encoder makes them, or stored as they are.
    std::uint64_t stored_bound(std::uint64_t chunk_bytes) const;
};

namespace chunk_decode {

// Undoes HDF5's shuffle of n bytes of elements of `element` bytes from in into
// out (no overlap): byte i of every element was stored in the i-th of
// `element` runs of n / element bytes each, the n % element bytes after the
// last whole element kept as they are. n of at most one element, or elements
// of one byte, are stored unchanged.
void unshuffle(const std::uint8_t* in, std::size_t n, unsigned element, std::uint8_t* out) noexcept;

// HDF5's Fletcher-32 checksum of n bytes: sums of big-endian 16-bit words
// (an odd last byte as the high byte of one), folded to 16 bits every 360
// words and at the end, both sums starting at 0.
std::uint32_t fletcher32(const std::uint8_t* data, std::size_t n) noexcept;

// Whether the 4 bytes after data[0, n) hold fletcher32(data, n) in
// little-endian order, or that value with the bytes of each 16-bit half
// swapped, which HDF5 before 1.6.3 wrote on little-endian machines and HDF5
// still accepts.
bool fletcher32_holds(const std::uint8_t* data, std::size_t n) noexcept;

enum class outcome : std::uint8_t {
    exact,      // the chunk's bytes, every checksum matched
    too_short,  // inflates to fewer bytes than it holds
    too_long,   // inflates to more
    corrupt,    // no valid deflate stream
    checksum,   // a fletcher32 checksum does not match
};

// What the calling thread knows of a fetched chunk before it is decoded.
enum class stored_check : std::uint8_t {
    fits,      // its size is possible for its mask
    wrong,     // it stores other than the bytes its unfiltered size allows
    filtered,  // it used an undecodable filter (undecodable() names it)
};

// The decoding of one dataset's chunks: one per thread (it holds an inflater
// and two buffers of scratch of a chunk or of its stored bytes, made when
// first needed).
class decoder {
public:
    decoder(const chunk_filters& filters, std::size_t chunk_bytes);
    decoder(const decoder& other);
    decoder& operator=(const decoder&) = delete;

    // Whether n stored bytes are possible for a chunk of the given mask; on
    // `filtered`, *undecodable is the filter that the chunk used.
    stored_check check(std::size_t n, std::uint32_t mask, const chunk_filter** undecodable) const noexcept;

    // Decodes the n stored bytes of a chunk (check() said `fits`) into target,
    // which has room for exactly the chunk's bytes; nothing is written
    // beyond them. Throws std::bad_alloc only, when scratch cannot be made.
    outcome decode(const std::uint8_t* in, std::size_t n, std::uint32_t mask, std::uint8_t* target);

private:
    std::uint8_t* scratch(int which, std::size_t bytes);

    const chunk_filters* filters_;
    std::size_t chunk_bytes_;
    std::size_t widest_;  // the most bytes a step between stored bytes and values holds
    deflate::inflater inflater_;
    std::vector<std::uint8_t> scratch_[2];
};

}  // namespace chunk_decode

}  // namespace tarvik
