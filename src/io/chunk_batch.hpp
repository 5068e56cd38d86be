// What the chunk reader and the chunk writer share: batches of chunks held in
// memory together while the calling thread hands them to HDF5 or takes them
// from it, the fork decision over all of a call's batches, and how messages
// name a chunk.
#pragma once

#include <H5Cpp.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "signal/parallel.hpp"
#include "signal/row_costs.hpp"

namespace tarvik::chunk_batch {

// The chunks of one batch are held in memory together, compressed, while the
// calling thread hands them to HDF5 or takes them from it: no more than this
// many bytes unless a single chunk is larger.
inline constexpr std::size_t batch_bytes = std::size_t{32} << 20;

// More chunks than this in the part of a dataset that is read are refused: a
// file can declare a huge grid of tiny chunks it never wrote, and every chunk
// of the grid that the index does not list is looked up or filled.
inline constexpr std::uint64_t max_chunks_read = std::uint64_t{1} << 24;

// Raw bytes without zero-filling them: every byte is written before it is read.
using raw_bytes = std::unique_ptr<std::uint8_t[]>;

inline raw_bytes allocate_raw(std::size_t n) { return raw_bytes(new std::uint8_t[n > 0 ? n : 1]); }

// The fork decision of the batches of one read or write, made once for all
// of its chunks, from the work per chunk that any thread can do (inflating or
// deflating it: `team_ns`) and the work per chunk that only the calling
// thread does (finding it in the index, reading or writing its bytes through
// HDF5: `caller_ns`), which no team shortens. A team of k threads makes a
// chunk every max(caller_ns + handoff, (caller_ns + team_ns) / k): so it gets
// no more threads than keep the calling thread busy (more would only wait,
// and cost their wake-ups), and it forks only when the time it saves over all
// chunks reaches a team's wake-up time. A call whose serial part dominates
// stays on the calling thread.
inline fork_decision batch_rule(std::uint64_t chunks, double team_ns, double caller_ns) {
    const int threads = omp_get_max_threads();
    if (threads < 2 || chunks < 2 || team_ns <= 0.0) return fork_decision(false);
    const double per_chunk = team_ns + caller_ns;
    const double keep_busy = caller_ns > 0.0 ? std::ceil(per_chunk / caller_ns) : static_cast<double>(threads);
    const int team = static_cast<int>(std::min<double>(threads, std::max(2.0, keep_busy)));
    const double with_team = std::max(caller_ns + row_costs::chunk_handoff, per_chunk / team);
    const double saved = static_cast<double>(chunks) * (per_chunk - with_team);
    return fork_decision(saved >= parallel_min_work_ns, team);
}

// The window of the batches of one read or write: how many chunks a thread
// of the team takes at a time (as many as make some 100 us of its work, so
// that a handoff between threads is paid once for them) and how many are
// made and not yet handed at a time: four runs a thread, so that the calling
// thread finds rows to make itself while a thread is descheduled, and no more
// chunks of `chunk_bytes` than fit in `bytes` unless a single one is larger.
inline in_order_window batch_chunks(std::uint64_t chunks, std::size_t chunk_bytes, fork_decision fork, double team_ns,
                                    std::size_t bytes = batch_bytes) {
    const std::size_t team = static_cast<std::size_t>(
        std::max(1, fork.threads() > 0 ? std::min(fork.threads(), omp_get_max_threads()) : omp_get_max_threads()));
    const std::size_t by_memory = std::max<std::size_t>(1, bytes / std::max<std::size_t>(1, chunk_bytes));
    const double per_run = team_ns > 0.0 ? std::ceil(row_costs::chunk_run / team_ns) : 1.0;
    const std::size_t run = static_cast<std::size_t>(std::clamp(per_run, 1.0, 4096.0));
    const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(
        chunks, std::max<std::size_t>(1, std::min(by_memory, std::max<std::size_t>(2, 4 * run) * team))));
    return in_order_window(window, std::min(run, std::max<std::size_t>(1, window / (2 * team))));
}

// "(o0, o1)" of a chunk offset.
inline std::string offset_text(const hsize_t* offset, int rank) {
    std::string s = "(";
    for (int d = 0; d < rank; ++d) {
        if (d > 0) s += ", ";
        s += std::to_string(offset[d]);
    }
    return s + ")";
}

inline std::string chunk_text(const std::string& name, const hsize_t* offset, int rank) {
    return "'" + name + "' dataset chunk at " + offset_text(offset, rank);
}

}  // namespace tarvik::chunk_batch
