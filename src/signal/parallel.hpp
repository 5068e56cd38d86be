// The row loop shared by every parallel computation of the core.
//
// A loop over the rows of a matrix forks an OpenMP team with a static schedule
// or runs the same body on the calling thread. Each iteration must write only
// its own output row, so results never depend on the number of threads.
//
// No exception may leave an OpenMP region (the runtime would terminate the
// process), so the body runs under a catch-all. The exception of the lowest
// failing row is kept and rethrown on the calling thread after the region; the
// other rows still run, which keeps the reported error independent of the
// thread count. Callers should still make their checks before the loop: this is
// the safety net for what cannot be checked up front (allocation failures).
//
// Forking is not free: waking a team that has been idle for a few milliseconds
// takes milliseconds on virtual machines (its threads have gone to sleep, and a
// sleeping thread waits for a busy core), more than small matrices need for the
// whole computation. So every loop forks by one rule, worth_forking: it has at
// least its row threshold of rows, and the time a team of p threads saves,
// work x (1 - 1/p), reaches that wake-up cost, parallel_min_work_ns. A loop
// states its rule as a row_cost (the estimates of the core's loops are in
// row_costs.hpp). A series of loops that run back to back (the batches of one
// read) applies the rule once to its whole work and hands each loop the
// fork_decision. Either way every row is computed by the same code, so results
// do not depend on the decision.
//
// A process forked after a team ran keeps the runtime's record of that team
// but not its threads (GNU libgomp has no fork handler), and a team started in
// it would wait for them forever. The team need not be ours: every library
// built with -fopenmp by the system compiler shares the runtime and its pool.
// So fork handlers, registered when the module loads (and before the first
// team of ours), mark every child of a parent that may hold a pool: one that
// ran a team of ours, or had more threads than the forking one as it forked
// (a pool's threads are threads of the process). All loops of such a child run
// on the calling thread, by the same code and with the same results. A process
// started afresh (by spawn, or the server of forkserver) and a child of a
// single-threaded process that never ran a team of ours (the workers of that
// server) fork teams as usual.
//
// That rule keeps the small inputs of tests on one thread, where a region's
// races cannot show. A forced_team guard (tests only) overrides it while it
// lives: every loop forks a team of the guard's size, whatever its rows, cost
// or decision, and every region reports the size of the team it got.
#pragma once

#include <fcntl.h>
#include <omp.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tarvik {

// Row thresholds of the parallel loops: most loops fork from 9 rows, the
// Savitzky-Golay loops from 5.
inline constexpr std::size_t parallel_min_rows = 9;
inline constexpr std::size_t savgol_parallel_min_rows = 5;

// The time (ns) a team that has been idle for a while takes to start working,
// as measured on a shared 8-core virtual machine: a fork pays when the time it
// saves reaches this.
inline constexpr double parallel_min_work_ns = 5.0e6;

// The fork rule of one loop: its row threshold and the estimated time of one
// row on one thread (for example cols x nanoseconds per sample).
struct row_cost {
    std::size_t min_rows = parallel_min_rows;
    double ns_per_row = 0.0;
};

// The rule of a loop whose rows take ns_per_sample for each of `samples`.
inline row_cost per_sample(std::size_t samples, double ns_per_sample,
                           std::size_t min_rows = parallel_min_rows) noexcept {
    return row_cost{min_rows, static_cast<double>(samples) * ns_per_sample};
}

// How a forced_team guard treats the fork rule: every loop forks
// (every_loop), or the rule decides as it would outside tests, with the
// guard's team size as the runtime's (by_rule: for tests of the rule itself,
// and of loops large enough to fork on their own).
enum class team_forcing { every_loop, by_rule };

// For tests only: while one lives, the runtime hands out teams of `threads`
// threads, and with every_loop every row loop forks one (with 1, none forks;
// the runtime may not hand out smaller teams). The guard counts the regions
// run and those whose team had another size (with by_rule, a loop that stays
// on the calling thread counts as one of those). Only one at a time; the
// destructor restores the fork rule and the caller's team settings, so a
// failing test cannot leave it on for the next.
class forced_team {
public:
    explicit forced_team(int threads, team_forcing forcing = team_forcing::every_loop)
        : saved_threads_(omp_get_max_threads()), saved_dynamic_(omp_get_dynamic()) {
        int off = 0;
        if (threads < 1 || !state_.threads.compare_exchange_strong(off, threads))
            throw std::logic_error("forced_team: needs a team size of at least 1 and no other forced_team alive");
        state_.every_loop = forcing == team_forcing::every_loop;
        state_.regions = 0;
        state_.other_teams = 0;
        omp_set_dynamic(0);
        omp_set_num_threads(threads);
    }
    ~forced_team() {
        omp_set_num_threads(saved_threads_);
        omp_set_dynamic(saved_dynamic_);
        state_.every_loop = false;
        state_.threads = 0;
    }
    forced_team(const forced_team&) = delete;
    forced_team& operator=(const forced_team&) = delete;

    // Parallel regions entered since the guard was made, and how many of them
    // ran with a team of another size than the one forced.
    std::size_t regions() const noexcept { return state_.regions; }
    std::size_t other_teams() const noexcept { return state_.other_teams; }

    // The forced team size, 0 when no guard lives.
    static int threads() noexcept { return state_.threads.load(std::memory_order_relaxed); }
    // The team size every loop forks, 0 unless an every_loop guard lives.
    static int every_loop_team() noexcept { return state_.every_loop.load(std::memory_order_relaxed) ? threads() : 0; }
    // Called by every thread of a region before its first row: the first
    // thread counts the region, and all wait there for each other, so that
    // they start their rows together and a race between them shows.
    static void note_team() noexcept {
        const int forced = threads();
        if (forced == 0) return;
        if (omp_get_thread_num() == 0) {
            state_.regions.fetch_add(1, std::memory_order_relaxed);
            if (omp_get_num_threads() != forced) state_.other_teams.fetch_add(1, std::memory_order_relaxed);
        }
#pragma omp barrier
    }

private:
    struct state {
        std::atomic<int> threads{0};
        std::atomic<bool> every_loop{false};
        std::atomic<std::size_t> regions{0};
        std::atomic<std::size_t> other_teams{0};
    };
    static state state_;
    int saved_threads_;
    int saved_dynamic_;
};
inline forced_team::state forced_team::state_;

namespace detail {

// Whether this process may start a team: false in a child forked from a
// parent that may hold the runtime's pool (after a team of ours, or with more
// threads than the forking one: any library built with -fopenmp by the system
// compiler shares our runtime, and its team leaves the same pool), and where
// the fork handlers could not be registered. A child inherits
// calling_thread_only, so that its own children keep to one thread too.
struct team_state {
    std::atomic<bool> started{false};
    std::atomic<bool> parent_threaded{false};
    std::atomic<bool> calling_thread_only{false};
};
inline team_state team_state_;

// Whether this process has one thread, by the "Threads:" line of
// /proc/self/status: false where that cannot be read, the safe answer. Only
// open, read and close into a buffer on the stack, and errno left as it was:
// it runs within fork(), which a signal handler may call.
inline bool single_threaded() noexcept {
    const int saved_errno = errno;
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    static constexpr char key[] = "\nThreads:";
    std::size_t matched = 1;  // the file's start is a line's start
    bool found = false, digits = false, ended = false;
    long threads = 0;
    char buf[256];
    while (fd >= 0 && !ended) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ended = got == 0;  // the value may end the file
            break;
        }
        for (ssize_t i = 0; i < got && !ended; ++i) {
            const char c = buf[i];
            if (!found) {
                matched = c == key[matched] ? matched + 1 : c == '\n' ? 1 : 0;
                found = matched == sizeof key - 1;
            } else if (c >= '0' && c <= '9') {
                threads = threads * 10 + (c - '0');
                digits = true;
                ended = threads > 1;  // the answer is known, and no overflow
            } else {
                ended = digits || (c != ' ' && c != '\t');
            }
        }
    }
    if (fd >= 0) ::close(fd);
    errno = saved_errno;
    return found && digits && ended && threads == 1;
}

// The parent's side of fork(), on the forking thread right before it: whether
// the child may find a pool whose threads stayed behind.
inline void on_fork_prepare() noexcept {
    team_state_.parent_threaded.store(!single_threaded(), std::memory_order_relaxed);
}

// The child's side: a pool the parent may hold left no threads here. Only
// atomic loads and a store, as the child of a threaded process may run nothing
// that is not async-signal-safe.
inline void on_fork_child() noexcept {
    if (team_state_.started.load(std::memory_order_relaxed) ||
        team_state_.parent_threaded.load(std::memory_order_relaxed))
        team_state_.calling_thread_only.store(true, std::memory_order_relaxed);
}

// Registers the fork handlers once; whether they are registered.
inline bool fork_handlers_registered() noexcept {
    static const bool registered = pthread_atfork(&on_fork_prepare, nullptr, &on_fork_child) == 0;
    return registered;
}

// Registers the fork handlers if need be, before the first team starts (no
// child forked earlier can be harmed), and records that a team is about to run.
// Without them no team may run: a later child could not be told.
inline bool may_start_team() noexcept {
    if (!fork_handlers_registered() || team_state_.calling_thread_only.load(std::memory_order_relaxed))
        return false;
    team_state_.started.store(true, std::memory_order_relaxed);
    return true;
}

}  // namespace detail

// Registers the fork handlers (once) and tells whether they are registered.
// The module calls it as it loads, so that a child forked after a team of
// another library, before any of ours, is told too; the core calls it before
// its first team. Where it fails, no team runs in this process.
inline bool register_fork_handlers() noexcept { return detail::fork_handlers_registered(); }

// Whether this process is a child forked from a parent that may hold the
// runtime's pool (its loops all run on the calling thread).
inline bool forked_after_team() noexcept {
    return detail::team_state_.calling_thread_only.load(std::memory_order_relaxed);
}

// The fork rule: whether a loop of `rows` rows forks a team. Enough rows, and
// a team of the current size saves at least the wake-up time.
inline bool worth_forking(std::size_t rows, const row_cost& cost) noexcept {
    if (const int forced = forced_team::every_loop_team(); forced != 0) return forced > 1;
    if (rows < cost.min_rows) return false;
    const int threads = omp_get_max_threads();
    if (threads < 2) return false;
    const double saved = static_cast<double>(rows) * cost.ns_per_row * (1.0 - 1.0 / threads);
    return saved >= parallel_min_work_ns;
}

// Whether a loop forks, decided before it: by worth_forking over the whole
// work of a series of loops that run back to back, such as the batches of one
// read. Once the first loop of the series has woken the team, the next find it
// awake, so each of them forks, also one too small to pay for waking it; when
// the whole series does not pay, none forks.
class fork_decision {
public:
    explicit constexpr fork_decision(bool fork, int threads = 0) noexcept : fork_(fork), threads_(threads) {}
    constexpr bool forks() const noexcept { return fork_; }
    // The team size a loop that forks asks for, when the work cannot keep
    // more threads busy; 0 for the runtime's (OMP_NUM_THREADS).
    constexpr int threads() const noexcept { return threads_; }

private:
    bool fork_;
    int threads_;
};

// Whether a loop decided as `decision` forks a team, as every parallel region
// of the core asks right before it: as an every_loop forced_team says, else as
// decided, and never where no team may start (a forked child).
inline bool forks_team(fork_decision decision) noexcept {
    const int forced = forced_team::every_loop_team();
    const bool fork = forced != 0 ? forced > 1 : decision.forks();
    return fork && detail::may_start_team();
}

namespace detail {

// The exception of the lowest row that failed inside a region.
class first_row_error {
public:
    void record(std::size_t row) noexcept {
#pragma omp critical(tarvik_first_row_error)
        {
            if (!error_ || row < row_) {
                error_ = std::current_exception();
                row_ = row;
            }
        }
    }
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }
    bool failed() const noexcept { return static_cast<bool>(error_); }

private:
    std::exception_ptr error_;
    std::size_t row_ = std::numeric_limits<std::size_t>::max();
};

// The per-thread state of a loop that needs none.
struct no_state {};

// What every thread of a row loop's region does first: its own copy of the
// loop's state; a copy that fails is recorded as a failure of row 0, and the
// thread then runs none of its rows.
template <typename State>
void copy_state(std::optional<State>& state, const State& proto, first_row_error& failure) noexcept {
    try {
        state.emplace(proto);
    } catch (...) {
        failure.record(0);
    }
}

// One row of a region: body(state, r) under the catch-all that keeps any
// exception inside the region.
template <typename State, typename Body>
void run_row(std::optional<State>& state, Body& body, std::size_t r, first_row_error& failure) noexcept {
    if (!state) return;
    try {
        body(*state, r);
    } catch (...) {
        failure.record(r);
    }
}

}  // namespace detail

// Calls body(state, r) for every r in [0, rows), where state is the running
// thread's own copy of `proto` (a scratch buffer, an accumulator); each thread
// copies it once and the body decides what to reset per row. Forks as decided,
// or as an every_loop forced_team says.
template <typename State, typename Body>
void parallel_rows(std::size_t rows, fork_decision decision, const State& proto, Body&& body) {
    if (rows == 0) return;
    detail::first_row_error failure;
    const bool fork = forks_team(decision);
#pragma omp parallel if (fork)
    {
        std::optional<State> state;
        detail::copy_state(state, proto, failure);
        forced_team::note_team();
#pragma omp for schedule(static)
        for (std::size_t r = 0; r < rows; ++r) detail::run_row(state, body, r, failure);
    }
    failure.rethrow();
}

// The same loop, forking when worth_forking(rows, cost) says so.
template <typename State, typename Body>
void parallel_rows(std::size_t rows, const row_cost& cost, const State& proto, Body&& body) {
    parallel_rows(rows, fork_decision(worth_forking(rows, cost)), proto, std::forward<Body>(body));
}

// Calls body(r) for every r in [0, rows): the loop above without a state.
template <typename Body>
void parallel_rows(std::size_t rows, fork_decision decision, Body&& body) {
    parallel_rows(rows, decision, detail::no_state{}, [&body](detail::no_state&, std::size_t r) { body(r); });
}

template <typename Body>
void parallel_rows(std::size_t rows, const row_cost& cost, Body&& body) {
    parallel_rows(rows, fork_decision(worth_forking(rows, cost)), std::forward<Body>(body));
}

// The window of an in-order loop (below): at most `rows` rows are made and
// not yet handed at a time, and a thread of the team takes `run` rows at a
// time, so that rows too small to pay for a handoff each share one.
struct in_order_window {
    constexpr in_order_window(std::size_t rows, std::size_t run = 1) noexcept : rows(rows), run(run) {}
    std::size_t rows;
    std::size_t run;
};

namespace detail {

// What the threads of an in-order loop share. Row r is kept in slot
// r % window, whose stamp says what became of it: free (the row a window
// before it was made and handed), started by one thread, made, or failed.
// Any thread starts a row by moving its stamp from free to started, so each
// row is made once, by whoever got there first: a thread of the team takes
// runs of rows (one step of `next`), and the calling thread starts any row of
// a run that its taker has not started yet. A row's outcome is its stamp, set
// after the row is made (its failure recorded): whoever sees the stamp sees
// the row as made, and whether it failed.
//
// Sleeping: the calling thread sleeps only for a row another thread is
// making, and announces that row in waits_for; a thread of the team sleeps
// only for free slots, counted in sleepers, and is woken, one at a time,
// once a run's worth of rows is free and the thread woken before has taken
// its run (or the calling thread has taken the rows itself). Each side
// stores what it announces before it looks at what the other stores, with
// sequentially consistent operations on both sides, so that one of the two
// always sees the other: no wake-up is lost, and none is made without a
// thread to wake.
class in_order_rows {
public:
    static constexpr std::size_t nobody = std::numeric_limits<std::size_t>::max();

    in_order_rows(std::size_t rows, std::size_t window, std::size_t run)
        : rows_(rows), window_(window), run_(run), stamps_(new std::atomic<std::size_t>[window]) {
        for (std::size_t s = 0; s < window; ++s) stamps_[s].store(0, std::memory_order_relaxed);
    }

    // Row r's stamp: what became of it (free: the stamp of the row a window
    // before it, made, or 0).
    enum phase : std::size_t { started = 1, made = 2, failed = 3 };
    static constexpr std::size_t stamp(std::size_t r, phase p) noexcept { return (r + 1) * 4 + p; }
    std::size_t look(std::size_t r) const noexcept { return stamps_[r % window_].load(std::memory_order_acquire); }

    // Starts row r when nobody has: whether this thread now makes it. The
    // hand of the row a window before it happened before (the caller of
    // start saw `handed` past it, or is the thread that handed it).
    bool start(std::size_t r) noexcept {
        std::size_t expected = free_stamp(r);
        return stamps_[r % window_].compare_exchange_strong(expected, stamp(r, started), std::memory_order_acquire,
                                                            std::memory_order_relaxed);
    }

    // Row r made (or failed): its stamp, then the calling thread, if it
    // sleeps for it.
    void finish(std::size_t r, bool ok) noexcept {
        if (!ok) {
            std::size_t seen = lowest_failed_.load(std::memory_order_relaxed);
            while (r < seen && !lowest_failed_.compare_exchange_weak(seen, r, std::memory_order_relaxed)) {}
        }
        stamps_[r % window_].store(stamp(r, ok ? made : failed), std::memory_order_seq_cst);
        if (waits_for_.load(std::memory_order_seq_cst) == r) {
            caller_event_.fetch_add(1, std::memory_order_release);
            caller_event_.notify_one();
        }
    }

    // Whether row r may still be handed: no row before it failed and the
    // loop goes on.
    bool wanted(std::size_t r) const noexcept {
        return r <= lowest_failed_.load(std::memory_order_relaxed) && !stop_.load(std::memory_order_relaxed);
    }

    // ---- the calling thread

    // Rows [0, h] handed: a thread that sleeps for slots is woken when a
    // run's worth of them is free, one at a time (none while the one woken
    // last has not taken its run yet).
    void handed_row(std::size_t h) noexcept {
        handed_.store(h + 1, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
        const std::size_t c = next_.load(std::memory_order_relaxed);
        if (c == woken_at_ || c >= rows_ || std::min(rows_, c + run_) > h + 1 + window_) return;
        woken_at_ = c;
        hand_event_.fetch_add(1, std::memory_order_release);
        hand_event_.notify_one();
    }

    // Starts row h to hand next, when nobody has started it yet, and keeps
    // the team off it.
    bool start_next(std::size_t h) noexcept {
        if (!start(h)) return false;
        std::size_t c = h;
        next_.compare_exchange_strong(c, h + 1, std::memory_order_relaxed);
        return true;
    }

    // Takes one row to make beside row h, which another thread makes: the
    // lowest row after h not started yet, from `from` on (rows before it are
    // known to be started). nobody when there is none.
    std::size_t take_beside(std::size_t h, std::size_t& from) noexcept {
        const std::size_t end = std::min(rows_, h + window_);
        for (std::size_t r = std::max(from, h + 1); r < end && wanted(r); ++r) {
            from = r + 1;
            if (start(r)) {
                // Keep the team off it, when it was not taken yet.
                std::size_t c = r;
                next_.compare_exchange_strong(c, r + 1, std::memory_order_relaxed);
                return r;
            }
        }
        return nobody;
    }

    // Sleeps until row h, which another thread makes, is made or failed.
    void wait_for(std::size_t h) noexcept {
        const std::uint32_t seen = caller_event_.load(std::memory_order_acquire);
        waits_for_.store(h, std::memory_order_seq_cst);
        if (stamps_[h % window_].load(std::memory_order_seq_cst) == stamp(h, started))
            caller_event_.wait(seen, std::memory_order_acquire);
        waits_for_.store(nobody, std::memory_order_relaxed);
    }

    // No row is handed any more: every thread of the team leaves.
    void end() noexcept {
        stop_.store(true, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
        hand_event_.fetch_add(1, std::memory_order_release);
        hand_event_.notify_all();
    }

    // ---- the other threads of the team

    // Takes the next run of rows, [first, last), sleeping while their slots
    // are not free; false when no row is left to take.
    bool take_run(std::size_t& first, std::size_t& last) noexcept {
        for (;;) {
            std::size_t c = next_.load(std::memory_order_relaxed);
            if (c >= rows_ || !wanted(c)) return false;
            const std::size_t want = std::min(rows_, c + run_);
            if (want <= handed_.load(std::memory_order_acquire) + window_) {
                if (!next_.compare_exchange_weak(c, want, std::memory_order_relaxed)) continue;
                first = c;
                last = want;
                return true;
            }
            const std::uint32_t seen = hand_event_.load(std::memory_order_acquire);
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            if (!stop_.load(std::memory_order_seq_cst) && handed_.load(std::memory_order_seq_cst) + window_ < want)
                hand_event_.wait(seen, std::memory_order_acquire);
            sleepers_.fetch_sub(1, std::memory_order_relaxed);
        }
    }

private:
    std::size_t free_stamp(std::size_t r) const noexcept { return r < window_ ? 0 : stamp(r - window_, made); }

    const std::size_t rows_, window_, run_;
    std::unique_ptr<std::atomic<std::size_t>[]> stamps_;
    std::atomic<std::size_t> next_{0};                // rows [0, next) are taken by runs
    std::atomic<std::size_t> handed_{0};              // rows [0, handed) are handed
    std::atomic<std::size_t> lowest_failed_{nobody};  // the lowest row whose make threw
    std::atomic<bool> stop_{false};                   // no row is handed any more
    std::atomic<std::size_t> waits_for_{nobody};      // the row the calling thread sleeps for
    std::atomic<std::uint32_t> caller_event_{0};      // bumped to wake the calling thread
    std::atomic<int> sleepers_{0};                    // threads sleeping for free slots
    std::size_t woken_at_ = nobody;                   // next_ when the calling thread last woke one
    std::atomic<std::uint32_t> hand_event_{0};        // bumped to wake them
};

}  // namespace detail

// Calls make(state, r) on the team for every r in [0, rows), and hand(r) on
// the calling thread for each r in order, as soon as row r is made: for work
// that must stay on the calling thread and take the rows in order (HDF5, which
// is not thread-safe here), such as writing each compressed chunk while the
// team compresses the ones after it. At most window.rows rows are made and
// not yet handed at a time, so that row r can be kept in slot r % window.rows:
// make(r) starts only after hand(r - window.rows) has returned. Each row is
// computed by the same code whoever runs it, so results do not depend on the
// team.
//
// How the rows go out: each thread of the team takes window.run rows at a
// time (one handoff for rows too small to pay for one each), once that many
// slots are free, and sleeps while none are. The calling thread hands each row
// once it is made; while the next row to hand is not, it makes that row
// itself when the thread that took it has not started it yet (a thread that
// took rows and was then descheduled delays none of them), else any later
// row not started yet, and it sleeps only for a row that another thread is
// making. So a descheduled thread of the team costs the calling thread at
// most the row it was making. Each thread's copy of `proto` is made on the
// calling thread before any row: a copy that throws leaves the call before
// any row is made or handed.
//
// The loop stops at the first row in order that fails. When make throws for
// row r, every row before it is handed (unless a hand fails first) and the
// exception is rethrown after the region; row r and the rows after it may
// be made but are never handed. When hand(r) returns false, no later row is
// handed and the call returns false, whatever became of the rows after it.
// hand must not throw (it runs inside the region). Returns true when every
// row was handed. Forks as decided, with the decision's team size (or the
// runtime's), or as an every_loop forced_team says.
template <typename State, typename Make, typename Hand>
bool parallel_rows_in_order(std::size_t rows, in_order_window window, fork_decision decision, const State& proto,
                            Make&& make, Hand&& hand) {
    static_assert(noexcept(hand(std::size_t{0})), "parallel_rows_in_order: hand runs inside the region");
    if (rows == 0) return true;
    if (window.rows == 0) throw std::logic_error("parallel_rows_in_order: needs a window of at least one row");
    if (rows > std::numeric_limits<std::size_t>::max() / 8)
        throw std::length_error("parallel_rows_in_order: too many rows");
    detail::first_row_error failure;
    const bool fork = forks_team(decision);
    const int forced = forced_team::every_loop_team();
    const int team = !fork ? 1
                     : forced != 0
                         ? forced
                         : std::max(1, decision.threads() > 0 ? std::min(decision.threads(), omp_get_max_threads())
                                                              : omp_get_max_threads());
    if (team == 1 && forced == 0) {
        // The calling thread alone: each row made and handed in turn.
        std::optional<State> state(proto);
        for (std::size_t r = 0; r < rows; ++r) {
            detail::run_row(state, make, r, failure);
            if (failure.failed()) break;
            if (!hand(r)) return false;
        }
        failure.rethrow();
        return true;
    }
    const std::unique_ptr<std::optional<State>[]> states(new std::optional<State>[static_cast<std::size_t>(team)]);
    for (int t = 0; t < team; ++t) states[static_cast<std::size_t>(t)].emplace(proto);
    detail::in_order_rows shared(rows, std::min(window.rows, rows),
                                 std::clamp<std::size_t>(window.run, 1, std::max<std::size_t>(1, window.rows / 2)));
    bool handed_all = true;
#pragma omp parallel if (fork) num_threads(team)
    {
        std::optional<State>& state = states[static_cast<std::size_t>(omp_get_thread_num())];
        forced_team::note_team();
        const auto make_row = [&](std::size_t r) noexcept {
            bool ok = true;
            try {
                make(*state, r);
            } catch (...) {
                failure.record(r);
                ok = false;
            }
            shared.finish(r, ok);
        };
        if (omp_get_thread_num() == 0) {
            std::size_t beside_from = 0;  // rows after the one to hand and before this are started
            for (std::size_t h = 0; h < rows; ++h) {
                bool failed = false;
                for (;;) {
                    const std::size_t seen = shared.look(h);
                    if (seen == detail::in_order_rows::stamp(h, detail::in_order_rows::made)) break;
                    if (seen == detail::in_order_rows::stamp(h, detail::in_order_rows::failed)) {
                        failed = true;
                        break;
                    }
                    if (seen != detail::in_order_rows::stamp(h, detail::in_order_rows::started)) {
                        // Not started: taken by a thread that is not running, or by nobody.
                        if (shared.start_next(h)) make_row(h);
                        continue;
                    }
                    if (const std::size_t r = shared.take_beside(h, beside_from); r != detail::in_order_rows::nobody) {
                        make_row(r);
                        continue;
                    }
                    shared.wait_for(h);
                }
                if (failed) break;
                if (!hand(h)) {
                    handed_all = false;
                    break;
                }
                shared.handed_row(h);
            }
            shared.end();
        } else {
            std::size_t first = 0, last = 0;
            while (shared.take_run(first, last))
                for (std::size_t r = first; r < last && shared.wanted(r); ++r)
                    if (shared.start(r)) make_row(r);
        }
    }
    if (handed_all) failure.rethrow();
    return handed_all;
}

// Calls body(state, r0) for r0 = 0, per, 2 per, ... below `rows`: blocks of
// `per` rows that the body computes together (the last block may be short).
// `cost` is the rule of one row; the loop forks as a row loop with that rule
// would (min_rows rows' worth of blocks, the same work per block).
template <typename State, typename Body>
void parallel_row_blocks(std::size_t rows, std::size_t per, const row_cost& cost, const State& proto, Body&& body) {
    const std::size_t blocks = rows / per + (rows % per != 0);
    const row_cost block{(cost.min_rows + per - 1) / per, static_cast<double>(per) * cost.ns_per_row};
    parallel_rows(blocks, block, proto, [&](State& state, std::size_t b) { body(state, b * per); });
}

}  // namespace tarvik
