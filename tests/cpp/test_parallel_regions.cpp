// Every parallel region of the core run by a real team against one thread.
//
// The fork rule keeps inputs of test size on the calling thread, where a race
// between the threads of a region (a shared scratch buffer, a row written by
// two threads, a reduction in thread order) cannot show. Here a forced_team
// guard makes every row loop fork a team of four whatever its size, and each
// routine must give the bits it gives on one thread, on shapes that take every
// branch of its loop: no rows, one row, fewer rows than threads, row counts
// that are no multiple of the loop's blocks (the eight-row blocks of the
// filters and moving averages, the vector lanes of the envelope, the batches
// of the spectral analyses), and one matrix big enough that the threads run
// side by side for a while. The guard also checks that every region entered
// got its full team.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "h5zeb_test_util.hpp"
#include "signal/parallel.hpp"
#include "tarvik/dataset.hpp"
#include "tarvik/features.hpp"
#include "tarvik/filters.hpp"
#include "tarvik/h5zeb.hpp"
#include "tarvik/h5zebd.hpp"
#include "tarvik/preprocessing.hpp"
#include "tarvik/scan.hpp"
#include "tarvik/spectral.hpp"
#include "test_util.hpp"

using tarvik::array2d;
using tarvik::forced_team;
using tarvik::zeb_scan;
using test_util::expect_throws;

namespace {

constexpr int team_size = 4;

// ---- results as bytes -------------------------------------------------------------------

using bytes = std::vector<unsigned char>;

template <typename T>
void append(bytes& out, const T* p, std::size_t n) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    out.insert(out.end(), b, b + n * sizeof(T));
}
template <typename T>
void append(bytes& out, const std::vector<T>& v) {
    append(out, v.data(), v.size());
}
template <typename T>
void append(bytes& out, const array2d<T>& a) {
    const std::size_t shape[] = {a.rows, a.cols};
    append(out, shape, 2);
    append(out, a.data(), a.size());
}
template <typename T>
void append(bytes& out, const tarvik::array3d<T>& a) {
    const std::size_t shape[] = {a.d0, a.d1, a.d2};
    append(out, shape, 3);
    append(out, a.storage);
}
void append(bytes& out, const zeb_scan& s) {
    append(out, s.data);
    append(out, s.starts.value_or(std::vector<std::int32_t>{}));
    const std::int64_t header[] = {s.header.scanlen, s.header.tzero, s.header.downsample_factor};
    append(out, header, 3);
}

// ---- the comparison ---------------------------------------------------------------------

// A computation whose result bytes must not depend on the team, and the
// number of parallel regions it enters at least.
struct region_case {
    std::string name;
    std::function<bytes()> run;
    std::size_t min_regions = 1;
};

// Runs every case on one thread, then on a forced team, and expects the same
// bytes from a team of full size in every region.
void expect_team_gives_bits_of_one_thread(const std::vector<region_case>& cases) {
    for (const region_case& c : cases) {
        SCOPED_TRACE(c.name);
        bytes one;
        {
            const forced_team single(1);
            one = c.run();
            ASSERT_EQ(single.other_teams(), 0u);
        }
        const forced_team team(team_size);
        const bytes many = c.run();
        EXPECT_GE(team.regions(), c.min_regions) << "parallel regions entered";
        EXPECT_EQ(team.other_teams(), 0u) << "regions without a team of " << team_size;
        ASSERT_EQ(many.size(), one.size());
        const auto diff = std::mismatch(one.begin(), one.end(), many.begin());
        EXPECT_TRUE(diff.first == one.end())
            << "first differing byte at " << (diff.first - one.begin()) << " of " << one.size();
    }
}

// ---- inputs ---------------------------------------------------------------------------------

// Random samples in [-1, 1) from a seed given by the shape; when there are rows
// enough, row 1 is constant (no spread to scale by) and row 2 holds a NaN.
std::shared_ptr<const array2d<float>> signals(std::size_t rows, std::size_t cols, float lo = -1.0f) {
    auto m = std::make_shared<array2d<float>>(rows, cols);
    std::mt19937 rng(static_cast<unsigned>(rows * 7919 + cols));
    std::uniform_real_distribution<float> dist(lo, 1.0f);
    for (float& v : m->storage) v = dist(rng);
    if (rows > 1) std::fill_n(m->row(1), cols, 0.25f);
    if (rows > 2 && cols > 3) (*m)(2, 3) = std::numeric_limits<float>::quiet_NaN();
    return m;
}

// Row counts around the blocks of the row loops: none, one, fewer rows than
// the team, whole blocks of 2, 4 and 8 rows and short last blocks of each
// size, and more blocks than the team divides evenly.
const std::size_t row_counts[] = {0, 1, 2, 3, 4, 5, 8, 11, 13, 18, 67};

// One case per row count for `cols` samples a row, plus a matrix of
// big_rows x big_cols whose rows keep the threads busy together.
// Each nonempty case must enter `regions` regions; lo is the smallest sample.
template <typename Fn>
void add_shapes(std::vector<region_case>& cases, const std::string& name, std::size_t cols, std::size_t big_rows,
                std::size_t big_cols, Fn fn, std::size_t regions = 1, float lo = -1.0f) {
    const auto add = [&](std::size_t rows, std::size_t c) {
        const auto x = signals(rows, c, lo);
        cases.push_back({name + " " + std::to_string(rows) + "x" + std::to_string(c),
                         [x, fn] {
                             bytes out;
                             fn(*x, out);
                             return out;
                         },
                         rows == 0 ? 0 : regions});
    };
    for (std::size_t rows : row_counts) add(rows, cols);
    add(big_rows, big_cols);
}

// A lines x cols grid of len int8 samples: random, with a loud stretch that
// starts at a place of the signal's own and signals that never get loud.
zeb_scan onset_scan(std::int64_t lines, std::int64_t cols, std::int64_t len, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> quiet(-40, 40), loud(-128, 127);
    const auto n = static_cast<std::size_t>(len);
    return test_util::grid_scan(lines, cols, len, [&](std::size_t i, std::size_t t) {
        const std::size_t onset = i % 5 == 4 ? n : (i * 37) % n;
        return t < onset ? quiet(rng) : loud(rng);
    });
}

// Grids of 1, 3, 13 and 67 signals, and one of 4096 (a scan has signals).
struct grid {
    std::int64_t lines, cols;
};
const grid grids[] = {{1, 1}, {1, 3}, {1, 13}, {67, 1}, {64, 64}};

// One case per grid; fn works on a fresh copy of the scan.
template <typename Fn>
void add_grids(std::vector<region_case>& cases, const std::string& name, std::int64_t len, Fn fn,
               std::size_t min_regions = 1) {
    for (const grid& g : grids) {
        const auto s = std::make_shared<const zeb_scan>(onset_scan(g.lines, g.cols, len, 11));
        cases.push_back({name + " " + std::to_string(g.lines) + "x" + std::to_string(g.cols),
                         [s, fn] {
                             zeb_scan copy = s->copy();
                             bytes out;
                             fn(copy, out);
                             return out;
                         },
                         min_regions});
    }
}

}  // namespace

// ------------------------------------------------------------------- guard ----

namespace {

// The team size a loop of `rows` rows under `rule` (a row_cost or a
// fork_decision) ran with.
template <typename Rule>
int team_of(std::size_t rows, const Rule& rule) {
    std::atomic<int> team{0};
    tarvik::parallel_rows(rows, rule, [&](std::size_t) { team = omp_get_num_threads(); });
    return team;
}

const std::string guard_refused = "forced_team: needs a team size of at least 1 and no other forced_team alive";

}  // namespace

// The guard's own test sets the caller's team settings with the plain OpenMP
// calls a user makes, to see that the guard gives them back.
TEST(ForcedTeam, ForksEveryLoopAndCountsItsTeams) {
    const int threads = omp_get_max_threads();
    const int dynamic = omp_get_dynamic();
    omp_set_num_threads(2);
    omp_set_dynamic(1);
    const tarvik::row_cost never{1000, 0.0};  // a rule that never forks
    const tarvik::fork_decision stay(false);
    {
        const forced_team team(team_size);
        EXPECT_EQ(omp_get_max_threads(), team_size);
        EXPECT_EQ(omp_get_dynamic(), 0);
        EXPECT_EQ(team_of(1, never), team_size);
        EXPECT_EQ(team_of(1, stay), team_size);
        EXPECT_EQ(team.regions(), 2u);
        EXPECT_EQ(team.other_teams(), 0u);
        // A region inside a region gets no team of its own (with one active
        // level, the default): it is counted.
        const int levels = omp_get_max_active_levels();
        omp_set_max_active_levels(1);
        tarvik::parallel_rows(8, tarvik::fork_decision(true), [&](std::size_t) { team_of(2, never); });
        omp_set_max_active_levels(levels);
        EXPECT_EQ(team.regions(), 3u + 8u);
        EXPECT_EQ(team.other_teams(), 8u);
        EXPECT_TRUE(expect_throws<std::logic_error>([] { forced_team second(1); }, guard_refused));
    }
    // Gone with its guard: the team settings and the fork rule are the caller's again.
    EXPECT_EQ(omp_get_max_threads(), 2);
    EXPECT_EQ(omp_get_dynamic(), 1);
    omp_set_dynamic(0);
    EXPECT_EQ(team_of(1, never), 1);
    EXPECT_EQ(team_of(1, stay), 1);
    EXPECT_EQ(team_of(100, tarvik::row_cost{1, 1e9}), 2);
    EXPECT_EQ(team_of(1, tarvik::fork_decision(true)), 2);
    {
        const forced_team single(1);
        EXPECT_EQ(team_of(100, tarvik::row_cost{1, 1e9}), 1);
        EXPECT_EQ(team_of(100, tarvik::fork_decision(true)), 1);
        EXPECT_EQ(single.regions(), 2u);
        EXPECT_EQ(single.other_teams(), 0u);
    }
    // A guard that leaves the decision to the rule: teams of its size for the
    // loops that fork, the calling thread for the others, all of them counted.
    {
        const forced_team by_rule(3, tarvik::team_forcing::by_rule);
        EXPECT_EQ(team_of(100, tarvik::row_cost{1, 1e9}), 3);
        EXPECT_EQ(team_of(100, never), 1);
        EXPECT_EQ(team_of(1, stay), 1);
        EXPECT_EQ(team_of(1, tarvik::fork_decision(true)), 3);
        EXPECT_EQ(by_rule.regions(), 4u);
        EXPECT_EQ(by_rule.other_teams(), 2u);
    }
    EXPECT_EQ(team_of(1, never), 1);
    EXPECT_TRUE(expect_throws<std::logic_error>([] { forced_team none(0); }, guard_refused));
    omp_set_dynamic(dynamic);
    omp_set_num_threads(threads);
}

// A child forked after a team ran has the runtime's record of the team but
// not its threads: a team it started would wait for them forever. Every loop
// of the child runs on its calling thread instead, also one decided to fork
// and one under a forced_team guard; the parent is unaffected. The child runs
// under an alarm, so that a hang ends it (by SIGALRM) instead of the test.
TEST(ForkedChild, RunsEveryLoopOnTheCallingThreadAfterATeam) {
    {
        const forced_team team(team_size);
        ASSERT_EQ(team_of(1, tarvik::fork_decision(true)), team_size);
    }
    ASSERT_FALSE(tarvik::forked_after_team());
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        alarm(60);
        int wrong = 0;
        if (!tarvik::forked_after_team()) wrong |= 1;
        if (team_of(100, tarvik::fork_decision(true)) != 1) wrong |= 2;
        if (team_of(100, tarvik::row_cost{1, 1e9}) != 1) wrong |= 4;
        {
            const forced_team team(team_size);
            if (team_of(100, tarvik::row_cost{1, 1e9}) != 1 || team.regions() != 1 || team.other_teams() != 1)
                wrong |= 8;
        }
        _exit(wrong);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bits of the checks that failed";
    EXPECT_FALSE(tarvik::forked_after_team());
    const forced_team team(team_size);
    EXPECT_EQ(team_of(1, tarvik::fork_decision(true)), team_size);
}

namespace {

// The bits of the checks that failed in a child made by fork(), which runs
// `checks` under an alarm, so that a hang ends it (by SIGALRM) instead of the
// test: -1 for a child ended by a signal, -2 where fork or wait failed.
template <typename Checks>
int in_forked_child(const Checks& checks) {
    const pid_t pid = fork();
    if (pid == -1) return -2;
    if (pid == 0) {
        alarm(60);
        _exit(checks());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The threads of this process, by the entries of /proc/self/task.
std::size_t threads_of_process() {
    const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

}  // namespace

// Every library built with -fopenmp by the same compiler shares the core's
// runtime: one that ran a team (here a plain region, none of the core's) left
// its pool in the parent, and a team the child started would wait for the
// pool's threads. The child of a parent with more threads than the forking one
// runs every loop on its calling thread, and so do the child's own children,
// single-threaded as they are, which inherit the record of the pool.
TEST(ForkedChild, RunsOnTheCallingThreadAfterAnotherLibrarysTeam) {
    ASSERT_TRUE(tarvik::register_fork_handlers());
    int ran = 0;
#pragma omp parallel num_threads(team_size)
    {
#pragma omp atomic
        ++ran;
    }
    ASSERT_EQ(ran, team_size);
    ASSERT_GT(threads_of_process(), 1u);
    EXPECT_FALSE(tarvik::detail::single_threaded());
    const auto calling_thread_only = [] {
        int wrong = 0;
        if (!tarvik::forked_after_team()) wrong |= 1;
        if (team_of(100, tarvik::fork_decision(true)) != 1) wrong |= 2;
        const forced_team team(team_size);
        if (team_of(100, tarvik::row_cost{1, 1e9}) != 1 || team.other_teams() != 1) wrong |= 4;
        return wrong;
    };
    EXPECT_EQ(in_forked_child([&] { return calling_thread_only() | (in_forked_child(calling_thread_only) ? 8 : 0); }),
              0)
        << "bits of the checks that failed (8: in the grandchild)";
    EXPECT_FALSE(tarvik::forked_after_team());
}

// A child of a process with one thread, which never ran a team, finds no pool:
// it keeps its team.
TEST(ForkedChild, KeepsItsTeamAfterASingleThreadedParent) {
    ASSERT_TRUE(tarvik::register_fork_handlers());
    if (threads_of_process() != 1) GTEST_SKIP() << "other threads run in this process: run the test alone";
    EXPECT_TRUE(tarvik::detail::single_threaded());
    EXPECT_EQ(in_forked_child([] {
                  int wrong = 0;
                  if (tarvik::forked_after_team()) wrong |= 1;
                  const forced_team team(team_size);
                  if (team_of(100, tarvik::row_cost{1, 1e9}) != team_size || team.other_teams() != 0) wrong |= 2;
                  return wrong;
              }),
              0)
        << "bits of the checks that failed";
}

// ------------------------------------------------------------ preprocessing ----

TEST(ParallelRegions, PreprocessingGivesTheBitsOfOneThread) {
    std::vector<region_case> cases;
    for (const char* mode : {"zscore", "minmax", "max"})
        add_shapes(cases, std::string("normalize ") + mode, 37, 67, 2048,
                   [mode](const array2d<float>& x, bytes& out) { append(out, tarvik::normalize(x, mode)); });
    // Window 1 has no edges; 5 and 31 have edges and an interior.
    const std::size_t savgol_windows[][2] = {{1, 0}, {5, 2}, {31, 3}};
    for (const auto& w : savgol_windows)
        add_shapes(cases, "savgol " + std::to_string(w[0]) + "/" + std::to_string(w[1]), 37, 67, 2048,
                   [w](const array2d<float>& x, bytes& out) { append(out, tarvik::savgol(x, w[0], w[1])); });
    // Kernels 3 and 5 go through sorting networks, larger ones slide a window.
    for (std::size_t k : {3u, 5u, 31u})
        add_shapes(cases, "medfilt " + std::to_string(k), 37, 67, 2048,
                   [k](const array2d<float>& x, bytes& out) { append(out, tarvik::medfilt(x, k)); });
    add_shapes(cases, "gate", 37, 67, 4096, [](const array2d<float>& x, bytes& out) {
        append(out, tarvik::gate(x, 3, 0));
        append(out, tarvik::gate(x, 5, 9));
    });
    add_shapes(cases, "detrend", 37, 67, 2048,
               [](const array2d<float>& x, bytes& out) { append(out, tarvik::detrend(x)); });
    // Even and odd lengths: the Nyquist bin or none.
    for (std::size_t cols : {36u, 37u})
        add_shapes(cases, "envelope", cols, 67, 1000,
                   [](const array2d<float>& x, bytes& out) { append(out, tarvik::envelope(x)); });
    // Eight rows at a time, and (rows too long for a core's cache) one at a time.
    for (std::size_t w : {1u, 2u, 5u, 31u})
        add_shapes(cases, "moving_average " + std::to_string(w), 37, 67, 2048,
                   [w](const array2d<float>& x, bytes& out) { append(out, tarvik::moving_average(x, w)); });
    for (std::size_t rows : {1u, 3u, 13u}) {
        const auto x = signals(rows, 30000);
        cases.push_back({"moving_average, one row at a time " + std::to_string(rows), [x] {
                             bytes out;
                             append(out, tarvik::moving_average(*x, 31));
                             return out;
                         }});
    }
    expect_team_gives_bits_of_one_thread(cases);
}

// ------------------------------------------------------------------ filters ----

TEST(ParallelRegions, FiltersGiveTheBitsOfOneThread) {
    std::vector<region_case> cases;
    // 300 samples: chunks of 128 with a remainder. The low-pass has a
    // first-order section, the band-pass only second-order ones.
    add_shapes(cases, "lp", 300, 67, 2048,
               [](const array2d<float>& x, bytes& out) { append(out, tarvik::lp(x, 5.0, 100.0)); });
    add_shapes(cases, "bp", 300, 67, 2048,
               [](const array2d<float>& x, bytes& out) { append(out, tarvik::bp(x, 5.0, 20.0, 100.0)); });
    const std::vector<tarvik::sos_section> one_section{{0.5, 0.25, 0.0, 1.0, -0.5, 0.0}};
    add_shapes(cases, "sosfilt_rows", 129, 67, 2048, [one_section](const array2d<float>& x, bytes& out) {
        append(out, tarvik::sosfilt_rows(x, one_section));
    });
    expect_team_gives_bits_of_one_thread(cases);
}

// ----------------------------------------------------------------- features ----

TEST(ParallelRegions, FeaturesGiveTheBitsOfOneThread) {
    std::vector<region_case> cases;
    add_shapes(cases, "kurt", 37, 67, 4096, [](const array2d<float>& x, bytes& out) { append(out, tarvik::kurt(x)); });
    // Spectra are not negative.
    add_shapes(
        cases, "spectral features", 129, 67, 1025,
        [](const array2d<float>& p, bytes& out) {
            std::vector<float> freqs(p.cols);
            for (std::size_t k = 0; k < freqs.size(); ++k) freqs[k] = 0.5f * static_cast<float>(k);
            append(out, tarvik::spectral_entropy(p, 2.0));
            append(out, tarvik::spectral_flatness(p));
            append(out, tarvik::spectral_centroid(freqs, p));
            append(out, tarvik::spectral_energy_ratio(freqs, p, 20.0));
        },
        4, 0.0f);
    expect_team_gives_bits_of_one_thread(cases);
}

// ----------------------------------------------------------------- spectral ----

TEST(ParallelRegions, SpectralAnalysesGiveTheBitsOfOneThread) {
    std::vector<region_case> cases;
    const auto all_three = [](std::size_t nperseg, std::size_t noverlap) {
        return [nperseg, noverlap](const array2d<float>& x, bytes& out) {
            const tarvik::stft_result s = tarvik::stft(x, 5.0, nperseg, noverlap);
            append(out, s.zxx);
            append(out, s.time);
            append(out, tarvik::welch_psd(x, 5.0, nperseg, noverlap).psd);
            const tarvik::spectrogram_result g = tarvik::spectrogram_psd(x, 5.0, nperseg, noverlap);
            append(out, g.sxx);
        };
    };
    // Framing and output of each analysis.
    add_shapes(cases, "stft, welch, spectrogram 16/5", 40, 67, 2048, all_three(16, 5), 3 * 2);
    add_shapes(cases, "stft, welch, spectrogram 15/0", 45, 67, 2048, all_three(15, 0), 3 * 2);
    // Batches of spectral_batch_rows: a full one and a short one.
    const std::size_t rows = tarvik::spectral_batch_rows + 3;
    const auto x = signals(rows, 40);
    const auto f = all_three(16, 5);
    cases.push_back({"stft, welch, spectrogram " + std::to_string(rows) + " rows",
                     [x, f] {
                         bytes out;
                         f(*x, out);
                         return out;
                     },
                     3 * 2 * 2});
    expect_team_gives_bits_of_one_thread(cases);
}

// ----------------------------------------------------------- data routines ----

TEST(ParallelRegions, DatasetPoolingGivesTheBitsOfOneThread) {
    std::vector<region_case> cases;
    for (const grid& g : grids) {
        // Three cubes of decreasing length: the rows of the later ones are padded.
        const auto scans = std::make_shared<const std::vector<zeb_scan>>(std::vector<zeb_scan>{
            onset_scan(g.lines, g.cols, 300, 1), onset_scan(1, 3, 120, 2), onset_scan(g.cols, g.lines, 250, 3)});
        cases.push_back({"dataset " + std::to_string(g.lines) + "x" + std::to_string(g.cols),
                         [scans] {
                             std::vector<zeb_scan> copies;
                             for (const zeb_scan& s : *scans) copies.push_back(s.copy());
                             const tarvik::zeb_dataset d(std::move(copies), -2.5f, std::nullopt);
                             bytes out;
                             append(out, d.X);
                             return out;
                         },
                         3});
    }
    expect_team_gives_bits_of_one_thread(cases);
}

TEST(ParallelRegions, ScanTransformationsGiveTheBitsOfOneThread) {
    using tarvik::downsample_mode;
    std::vector<region_case> cases;
    // Odd and even segments for the medians; decimate needs 28 samples left.
    const struct {
        downsample_mode mode;
        const char* name;
    } modes[] = {
        {downsample_mode::decimate, "decimate"}, {downsample_mode::mean, "mean"}, {downsample_mode::median, "median"}};
    for (const auto& m : modes)
        for (std::uint64_t factor : {2u, 3u})
            add_grids(cases, std::string("downsample ") + m.name + " " + std::to_string(factor), 301,
                      [mode = m.mode, factor](zeb_scan& s, bytes& out) {
                          s.downsample(factor, mode);
                          append(out, s);
                      });
    add_grids(cases, "zgate", 301, [](zeb_scan& s, bytes& out) {
        s.zgate_ip(0.5, 40);
        append(out, s);
    });
    expect_team_gives_bits_of_one_thread(cases);
}

TEST(ParallelRegions, ScanImagesGiveTheBitsOfOneThread) {
    std::vector<region_case> cases;
    add_grids(
        cases, "images", 301,
        [](zeb_scan& s, bytes& out) {
            append(out, s.image_max());
            append(out, s.image_absmax());
            append(out, s.image_power());
            append(out, s.normalized_data());
        },
        4);
    // The raw samples as float, then the three analyses (framing and output each).
    add_grids(
        cases, "spectral views", 301,
        [](zeb_scan& s, bytes& out) {
            const tarvik::stft_result z = s.compute_stft(32, 8);
            append(out, z.zxx);
            append(out, z.time);
            append(out, s.psd(32, 8).psd);
            append(out, s.power_spectrogram(32, 8).sxx);
        },
        3 * 3);
    expect_team_gives_bits_of_one_thread(cases);
}

// ------------------------------------------------------------------- files ----

namespace {

// The stored bytes and filter mask of every chunk of `name`, in the order of
// the chunk index: what a writer's team compressed, as HDF5 holds it.
void append_stored_chunks(bytes& out, const std::string& path, const char* name) {
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    const hid_t ds = H5Dopen2(file, name, H5P_DEFAULT);
    const hid_t space = H5Dget_space(ds);
    hsize_t n = 0;
    H5Dget_num_chunks(ds, space, &n);
    for (hsize_t i = 0; i < n; ++i) {
        hsize_t offset[2] = {0, 0};
        unsigned mask = 0;
        haddr_t addr = 0;
        hsize_t size = 0;
        H5Dget_chunk_info(ds, space, i, offset, &mask, &addr, &size);
        bytes chunk(size);
        std::uint32_t filters = 0;
        H5Dread_chunk(ds, H5P_DEFAULT, offset, &filters, chunk.data());
        append(out, offset, 2);
        append(out, &filters, 1);
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    H5Sclose(space);
    H5Dclose(ds);
    H5Fclose(file);
}

// A scan of `rows` signals of 1,500 samples: 699 rows a chunk, so that larger
// scans have several chunks and a last one that is partly past their end;
// half of the signals are random bytes, stored as they are.
zeb_scan chunked_scan(std::size_t rows) {
    zeb_scan s = onset_scan(static_cast<std::int64_t>(rows), 1, 1500, 5);
    for (std::size_t i = 0; i < rows; i += 2) {
        std::mt19937 rng(static_cast<unsigned>(i));
        for (std::size_t t = 0; t < 1500; ++t) s.data(i, t) = static_cast<std::int8_t>(rng());
    }
    return s;
}

// A third of the rows from the middle: the row reader inflates only the chunks
// they lie in.
std::uint64_t rows_from(const zeb_scan& s) { return s.data.rows / 3; }

}  // namespace

TEST(ParallelRegions, FileChunksGiveTheBitsOfOneThread) {
    h5zeb_test::temp_dir tmp;
    std::vector<region_case> cases;
    for (std::size_t rows : {1u, 5u, 698u, 699u, 700u, 2100u, 4197u}) {
        const auto s = std::make_shared<const zeb_scan>(chunked_scan(rows));
        const std::string scan_path = (tmp / "scan.h5zeb").string();
        const std::string set_path = (tmp / "set.h5zebd").string();
        const std::string out_path = (tmp / "out.h5zebd").string();
        // Writing compresses on the team, reading inflates on it; the
        // converter widens and compresses rows of two inputs into chunks.
        cases.push_back({"scan file of " + std::to_string(rows) + " signals",
                         [s, scan_path] {
                             tarvik::write_h5zeb(scan_path, s->data, s->header, s->labels, s->starts);
                             bytes out;
                             append_stored_chunks(out, scan_path, "data");
                             append(out, tarvik::read_h5zeb(scan_path).data);
                             append(out, tarvik::read_h5zeb_rows(scan_path, rows_from(*s), rows_from(*s)));
                             return out;
                         },
                         3});
        cases.push_back({"dataset file of " + std::to_string(rows) + " signals",
                         [s, scan_path, set_path, out_path] {
                             const tarvik::zeb_dataset d({s->copy()}, 0.5f, std::nullopt);
                             d.save(set_path);
                             tarvik::write_h5zeb(scan_path, s->data, s->header, s->labels, s->starts);
                             tarvik::convert_h5zeb_to_h5zebd({scan_path, scan_path}, out_path, -1.0f, std::nullopt);
                             bytes out;
                             append_stored_chunks(out, set_path, "X");
                             append_stored_chunks(out, out_path, "X");
                             append(out, tarvik::zeb_dataset::load(set_path).X);
                             append(out, tarvik::read_h5zebd(out_path).X);
                             return out;
                         },
                         6});
    }
    expect_team_gives_bits_of_one_thread(cases);
}

// ------------------------------------------------------------ the in-order loop ----

namespace {

// Runs the in-order loop `runs` times (as many as fit in `seconds`) over `rows`
// rows in a window of `window`, on a team of `threads`: before(k) ahead of
// run k, then the loop with make(state, r) and a hand that records the row.
// The rows handed of each run, in order. The team is a
// forced one, or with `plain` the runtime's own, of that size: a forced team
// waits for all of its threads before the rows start, which would hide what
// the threads do before that.
template <typename State, typename Before, typename Make>
std::vector<std::vector<std::size_t>> in_order_runs(int threads, bool plain, std::size_t runs, double seconds,
                                                    std::size_t rows, std::size_t window, const State& proto,
                                                    Before before, Make make) {
    std::optional<forced_team> team;
    const int saved_threads = omp_get_max_threads(), saved_dynamic = omp_get_dynamic();
    if (plain) {
        omp_set_dynamic(0);
        omp_set_num_threads(threads);
    } else {
        team.emplace(threads);
    }
    std::vector<std::vector<std::size_t>> out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (std::size_t k = 0; k < runs && std::chrono::steady_clock::now() < until; ++k) {
        std::vector<std::size_t> handed;
        handed.reserve(rows);
        before(k);
        try {
            tarvik::parallel_rows_in_order(rows, window, tarvik::fork_decision(true), proto, make,
                                           [&](std::size_t r) noexcept {
                                               handed.push_back(r);
                                               return true;
                                           });
        } catch (const std::runtime_error&) {}
        out.push_back(std::move(handed));
    }
    if (team) {
        EXPECT_EQ(team->other_teams(), 0u);
    } else {
        omp_set_num_threads(saved_threads);
        omp_set_dynamic(saved_dynamic);
    }
    return out;
}

// A state whose copies are counted (from before(), below): copy number
// `failing` throws.
struct counted {
    static inline std::atomic<int> copies{0}, failing{-1};
    counted() = default;
    counted(const counted&) {
        if (copies.fetch_add(1) == failing.load()) throw std::runtime_error("no copy");
    }
};

}  // namespace

// A row whose make threw is never handed, nor any row after it, also when
// the failure lands right as the calling thread looks at the row: the calling
// thread learns a row's outcome from the row's own record, so that it never
// sees the row made without its failure. Many short runs: a team of two with
// a wide window, where the calling thread makes the rows after the failing
// one and looks at that row between every two of them while the other thread
// throws, and a team of eight with a small window. The failure lands beside
// a look in about one run in a thousand (a bound of 20,000 runs, or of the
// time each table row has, keeps the test short on a loaded machine).
TEST(ParallelRowsInOrder, NeverHandsARowWhoseMakeThrew) {
    struct case_ {
        int threads;
        std::size_t rows, window, bad;
        double seconds;
    };
    for (const case_ c : {case_{2, 256, 256, 2, 0.8}, case_{2, 1024, 1024, 1, 0.4}, case_{8, 64, 4, 9, 0.4}}) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, window " << c.window << ", " << c.rows
                                        << " rows, make fails at " << c.bad);
        std::size_t runs = 0, wrong = 0;
        const auto make = [&](int&, std::size_t r) {
            if (r == c.bad) throw std::runtime_error("row " + std::to_string(r));
        };
        for (const auto& handed : in_order_runs(
                 c.threads, false, 20000, c.seconds, c.rows, c.window, 0, [](std::size_t) {}, make)) {
            ++runs;
            if (handed.size() != c.bad) ++wrong;
        }
        EXPECT_EQ(wrong, 0u) << "runs of " << runs
                             << " that handed another number of rows than those before the failing one";
    }
}

// A state copy that fails, on whichever thread of the team, hands no row: one
// outcome whatever the timing, so that a write that fails so puts no chunk in
// the file. The copies of each call are counted: copy number `failing`
// throws; with none failing (-1), every run hands every row.
TEST(ParallelRowsInOrder, AFailedStateCopyHandsNoRow) {
    for (const int threads : {3, 8}) {
        for (int failing = -1; failing < threads; ++failing) {
            SCOPED_TRACE(testing::Message() << threads << " threads, copy " << failing << " fails");
            std::size_t handing = 0, runs = 0;
            counted::failing.store(failing);
            const auto before = [](std::size_t) { counted::copies.store(0); };
            for (const auto& handed :
                 in_order_runs(threads, true, 300, 0.25, 64, 4, counted{}, before, [](counted&, std::size_t) {})) {
                ++runs;
                if (handed.size() != (failing < 0 ? 64u : 0u)) ++handing;
            }
            EXPECT_EQ(handing, 0u) << "of " << runs << " runs handed another number of rows";
            counted::failing.store(-1);
        }
    }
}
