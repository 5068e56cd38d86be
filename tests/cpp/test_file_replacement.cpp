// Replacing a file through the held-file driver: the files are the ones HDF5's
// default driver writes, byte for byte, and a write that a file size limit
// stops at any stage fails cleanly, leaves the target as it was, and the
// process exits cleanly afterwards (HDF5 crashes at exit after a close that
// failed).
#include <H5Cpp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "h5zeb_test_util.hpp"
#include "io/chunk_write.hpp"
#include "io/file_replacement.hpp"
#include "io/h5_error.hpp"
#include "io/held_file.hpp"
#include "tarvik/h5zebd.hpp"

namespace {

namespace fs = std::filesystem;
using h5zeb_test::file_bytes;
using h5zeb_test::temp_dir;
using tarvik::array2d;
using tarvik::h5_id;

// Bytes that deflate shrinks by about half: runs of a value, then noise.
std::vector<std::int8_t> pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::int8_t> v(n);
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        v[i] = static_cast<std::int8_t>((i / 64) % 2 == 0 ? static_cast<int>(i / 4096) : static_cast<int>(x >> 24));
    }
    return v;
}

std::string numbered(const char* stem, int i) {
    std::string name = stem;
    name += std::to_string(i);
    return name;
}

// Writes groups, attributes, datasets chunked behind HDF5's own deflate and
// behind the chunk writer, contiguous tables and many small objects, without
// modification times (which differ from second to second) and without strings
// of variable length (HDF5 leaves the unused space of its string heaps as it
// found it in memory).
void write_content(const H5::H5File& f) {
    const H5::DSetCreatPropList plain, chunked;
    ASSERT_GE(H5Pset_obj_track_times(plain.getId(), 0), 0);
    ASSERT_GE(H5Pset_obj_track_times(chunked.getId(), 0), 0);
    const h5_id gcpl(H5Pcreate(H5P_GROUP_CREATE));
    ASSERT_GE(H5Pset_obj_track_times(gcpl.get(), 0), 0);
    const h5_id g(H5Gcreate2(f.getId(), "group", H5P_DEFAULT, gcpl.get(), H5P_DEFAULT));
    const H5::Group group(g.get());
    for (int i = 0; i < 300; ++i) {
        const std::int64_t v = i * 7;
        group.createAttribute(numbered("a", i), H5::PredType::NATIVE_INT64, H5::DataSpace(H5S_SCALAR))
            .write(H5::PredType::NATIVE_INT64, &v);
    }
    const H5::StrType fixed(H5::PredType::C_S1, 64);
    const std::string text(64, 'x');
    group.createAttribute("text", fixed, H5::DataSpace(H5S_SCALAR)).write(fixed, text.data());

    const hsize_t big[2] = {2000, 1000};
    const std::vector<std::int8_t> values = pattern(2000 * 1000, 1);
    const hsize_t chunk[2] = {100, 1000};
    chunked.setChunk(2, chunk);
    chunked.setDeflate(3);
    f.createDataSet("hdf5_deflate", H5::PredType::NATIVE_INT8, H5::DataSpace(2, big), chunked)
        .write(values.data(), H5::PredType::NATIVE_INT8);
    const H5::DataSet direct =
        f.createDataSet("chunk_writer", H5::PredType::NATIVE_INT8, H5::DataSpace(2, big), chunked);
    tarvik::chunk_writer(direct, "chunk_writer").write_all(values.data());

    std::vector<double> table(60000);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = 0.5 * static_cast<double>(i);
    const hsize_t n[1] = {table.size()};
    f.createDataSet("table", H5::PredType::NATIVE_DOUBLE, H5::DataSpace(1, n), plain)
        .write(table.data(), H5::PredType::NATIVE_DOUBLE);
    for (int k = 0; k < 60; ++k) {
        const std::int32_t small[3] = {k, k + 1, k + 2};
        const hsize_t three[1] = {3};
        f.createDataSet(numbered("s", k), H5::PredType::NATIVE_INT32, H5::DataSpace(1, three), plain)
            .write(small, H5::PredType::NATIVE_INT32);
    }
}

TEST(FileReplacement, TheHeldFileDriverWritesTheBytesOfHdf5sDefaultDriver) {
    temp_dir tmp;
    tarvik::replace_file(tmp / "held.h5", "test", [](const H5::H5File& f) {
        EXPECT_NE(tarvik::held_file_of(f.getId()), nullptr);
        write_content(f);
    });
    {
        H5::H5File f((tmp / "default.h5").string(), H5F_ACC_TRUNC);
        write_content(f);
    }
    const std::string held = file_bytes(tmp / "held.h5");
    EXPECT_GT(held.size(), 2000000u);
    EXPECT_TRUE(held == file_bytes(tmp / "default.h5"));
    // Nothing of the driver is recorded: HDF5's default driver reads it.
    const H5::H5File f((tmp / "held.h5").string(), H5F_ACC_RDONLY);
    std::vector<std::int8_t> back(2000 * 1000);
    f.openDataSet("chunk_writer").read(back.data(), H5::PredType::NATIVE_INT8);
    EXPECT_TRUE(back == pattern(2000 * 1000, 1));
    EXPECT_EQ(tarvik::held_file_of(f.getId()), nullptr);
}

// Writers of one target nested in each other's writes: each holds its
// temporary while the next runs, so none may take another's for abandoned
// (locks of open file descriptions bind within a process too), until the
// names run out.
TEST(FileReplacement, SixteenWritersOfATargetAtOnceAndNoMore) {
    temp_dir tmp;
    const fs::path target = tmp / "t.h5";
    int depth = 0;
    std::string error;
    std::function<void(const H5::H5File&)> nested = [&](const H5::H5File&) {
        ++depth;
        try {
            tarvik::replace_file(target, "w", nested);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    };
    tarvik::replace_file(target, "w", nested);
    EXPECT_EQ(depth, tarvik::temporary_slots);
    EXPECT_EQ(error, "w: cannot create a temporary file: all 16 of its names are taken by other writers");
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{"t.h5"});
}

// A write whose file fails at a chunk stops there: after the failure HDF5 is
// handed no raw data but, at most, that of the chunk whose write it was in
// when the failure came (a metadata write of its index).
TEST(FileReplacement, AChunkWriterStopsAtTheFirstFailedChunk) {
    temp_dir tmp;
    constexpr hsize_t rows = 64, cols = 1000;
    const std::vector<std::int8_t> values = pattern(rows * cols, 3);
    const auto write = [&](const H5::H5File& f) {
        const hsize_t dims[2] = {rows, cols}, chunk[2] = {1, cols};
        H5::DSetCreatPropList dcpl;
        dcpl.setChunk(2, chunk);
        dcpl.setDeflate(3);
        const H5::DataSet ds = f.createDataSet("d", H5::PredType::NATIVE_INT8, H5::DataSpace(2, dims), dcpl);
        tarvik::chunk_writer(ds, "d").write_all(values.data());
    };
    long failed = 0;
    for (long n = 0; n < 1000; ++n) {
        tarvik::held_file_faults plan{n};
        tarvik::install_held_file_faults(&plan);
        std::string error;
        try {
            tarvik::replace_file(tmp / "t.h5", "w", write);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        tarvik::install_held_file_faults(nullptr);
        if (error.empty()) break;  // n is past the last write
        const std::string reason = "No space left on device";
        EXPECT_EQ(error.compare(error.size() - std::min(error.size(), reason.size()), reason.size(), reason), 0)
            << error;
        if (error.rfind("w: 'd' dataset: cannot write the chunk at (", 0) == 0) ++failed;
        EXPECT_LE(plan.raw_writes_after_failure, 1) << "failing from write " << n << ": " << error;
    }
    EXPECT_GE(failed, static_cast<long>(rows));  // it failed at each chunk
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{"t.h5"});
}

// Installs a fault plan for the writes made while it lives.
struct planned_faults {
    explicit planned_faults(tarvik::held_file_faults& plan) { tarvik::install_held_file_faults(&plan); }
    ~planned_faults() { tarvik::install_held_file_faults(nullptr); }
    planned_faults(const planned_faults&) = delete;
    planned_faults& operator=(const planned_faults&) = delete;
};

// Leaves HDF5 a metadata cache of 1 KiB for the file: it writes its entries out
// as it goes and reads them back when it needs them again.
void shrink_metadata_cache(const H5::H5File& f) {
    H5AC_cache_config_t config{};
    config.version = H5AC__CURR_CACHE_CONFIG_VERSION;
    ASSERT_GE(H5Fget_mdc_config(f.getId(), &config), 0);
    config.set_initial_size = true;
    config.initial_size = config.min_size = config.max_size = 1024;
    config.incr_mode = H5C_incr__off;
    config.flash_incr_mode = H5C_flash_incr__off;
    config.decr_mode = H5C_decr__off;
    ASSERT_GE(H5Fset_mdc_config(f.getId(), &config), 0);
}

// Once the file has failed, what HDF5 writes of its metadata is kept in
// memory: a writer that goes on (as one that checks only at the end would)
// reads back what it wrote, never stale or missing bytes, and HDF5 raises
// nothing.
TEST(FileReplacement, MetadataWrittenAfterAFailureReadsBackAsWritten) {
    temp_dir tmp;
    constexpr int groups = 200;
    for (const long failing : {0L, 5L, 40L}) {
        tarvik::held_file_faults plan{failing};
        std::vector<std::int64_t> back;
        std::string inside, error;
        try {
            const planned_faults installed(plan);
            tarvik::replace_file(tmp / "t.h5", "w", [&](const H5::H5File& f) {
                shrink_metadata_cache(f);
                try {
                    for (std::int64_t i = 0; i < groups; ++i)
                        f.createGroup(numbered("g", static_cast<int>(i)))
                            .createAttribute("v", H5::PredType::NATIVE_INT64, H5::DataSpace(H5S_SCALAR))
                            .write(H5::PredType::NATIVE_INT64, &i);
                    for (int i = 0; i < groups; ++i) {
                        std::int64_t v = -1;
                        f.openGroup(numbered("g", i)).openAttribute("v").read(H5::PredType::NATIVE_INT64, &v);
                        back.push_back(v);
                    }
                } catch (const H5::Exception& e) {
                    inside = e.getDetailMsg();
                    throw;
                }
            });
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(inside, "") << "failing from write " << failing;
        std::vector<std::int64_t> expected(groups);
        for (int i = 0; i < groups; ++i) expected[i] = i;
        EXPECT_EQ(back, expected) << "failing from write " << failing;
        EXPECT_EQ(error, "w: cannot write the file: No space left on device") << "failing from write " << failing;
    }
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
}

// A read of the file that fails is reported to HDF5, whose call then fails:
// the message is the file's own failure, not HDF5's.
TEST(FileReplacement, AFailedReadOfTheFileIsReportedInTheSystemsWords) {
    temp_dir tmp;
    // More than HDF5's sieve buffer holds: written and read past it.
    const std::vector<std::int8_t> values = pattern(1 << 20, 4);
    tarvik::held_file_faults plan;
    plan.failing_read = 0;
    std::string error;
    try {
        const planned_faults installed(plan);
        tarvik::replace_file(tmp / "t.h5", "w", [&](const H5::H5File& f) {
            const hsize_t n[1] = {values.size()};
            const H5::DataSet d = f.createDataSet("d", H5::PredType::NATIVE_INT8, H5::DataSpace(1, n));
            d.write(values.data(), H5::PredType::NATIVE_INT8);
            std::vector<std::int8_t> back(values.size());
            const tarvik::quiet_h5_errors quiet;
            d.read(back.data(), H5::PredType::NATIVE_INT8);
        });
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "w: cannot read the file back: Input/output error");
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
}

// ---- writes under file size limits ------------------------------------------------------------

struct limited_write {
    const char* what;
    std::string op;
    const char* extension;
    std::function<void(const fs::path&)> write;
};

// A scan with a header of a MiB and hundreds of attributes, a dataset of 60,000
// cubes, and a conversion of two such scans.
std::vector<limited_write> limited_writes(const fs::path& inputs) {
    auto scan = std::make_shared<h5zeb_test::sample>();
    const std::vector<std::int8_t> signals = pattern(3000 * 500, 2);
    scan->data = array2d<std::int8_t>(3000, 500);
    std::copy(signals.begin(), signals.end(), scan->data.storage.begin());
    scan->header.nlines = 100;
    scan->header.scanspline = 30;
    scan->header.scanlen = 500;
    scan->header.mode = std::string(1 << 20, 'm');
    for (int i = 0; i < 300; ++i) scan->header.extra[numbered("k", i)] = std::int64_t{i};
    scan->header.extra["text"] = std::string(300000, 't');
    scan->labels = tarvik::zeb_labels(std::vector<std::int8_t>(3000, 1), {"healthy", "crack"});
    scan->starts = std::vector<std::int32_t>(3000, 3);
    const fs::path input = inputs / "in.h5zeb";
    scan->write(input);

    const std::size_t cubes = 60000;
    auto x = std::make_shared<array2d<float>>(cubes, 8);
    for (std::size_t i = 0; i < x->size(); ++i) x->storage[i] = static_cast<float>(i % 1000);
    auto tables = std::make_shared<std::vector<double>>(cubes, 2.5);
    return {
        {"write_h5zeb", "write_h5zeb", ".h5zeb", [scan](const fs::path& p) { scan->write(p); }},
        {"write_h5zebd of 60,000 cubes", "write_h5zebd", ".h5zebd",
         [x, tables, cubes](const fs::path& p) {
             tarvik::write_h5zebd(p, *x, std::nullopt,
                                  std::vector<std::pair<std::int32_t, std::int32_t>>(cubes, {1, 1}), *tables,
                                  std::vector<std::int32_t>(cubes, 8), true, *x, std::nullopt);
         }},
        {"write_h5zebd of two cubes", "write_h5zebd", ".h5zebd",
         [x](const fs::path& p) {
             // Tables small enough for HDF5 to buffer them until the dataset closes.
             array2d<float> two(5, 8);
             std::copy_n(x->storage.begin(), two.size(), two.storage.begin());
             tarvik::write_h5zebd(p, two, tarvik::zeb_labels({0, 1, 1, 0, 1}, {"healthy", "crack"}), {{1, 2}, {1, 3}},
                                  {1.0, 2.0}, {8, 8}, false, std::nullopt, two);
         }},
        {"convert_h5zeb_to_h5zebd", "convert_h5zeb_to_h5zebd", ".h5zebd",
         [input](const fs::path& p) {
             tarvik::convert_h5zeb_to_h5zebd({input, input}, p, -1.0f, {});
         }},
    };
}

void set_file_size_limit(rlim_t bytes) {
    const rlimit limit{bytes, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::abort();
}

// Runs each(w, out, target, fail) for every limited write: out is a folder of
// its own, target a file the write made there once, fail(what) prints a
// failure on standard error and counts it. The count of failures.
using failure = std::function<void(const std::string&)>;
template <class Each>
int each_limited_write(const fs::path& dir, Each&& each) {
    const fs::path inputs = dir / "inputs";
    fs::create_directories(inputs);
    int failures = 0;
    const failure fail = [&](const std::string& what) {
        std::fprintf(stderr, "%s\n", what.c_str());
        ++failures;
    };
    for (const limited_write& w : limited_writes(inputs)) {
        const fs::path out = dir / (std::string("out") + w.extension + w.op);
        fs::create_directories(out);
        const fs::path target = out / (std::string("target") + w.extension);
        w.write(target);
        each(w, out, target, fail);
    }
    return failures;
}

// One attempt of a write: "(none)" when it succeeds, else what it raised.
std::string attempt(const limited_write& w, const fs::path& target) {
    try {
        w.write(target);
    } catch (const std::runtime_error& e) {
        return e.what();
    } catch (...) {
        return "(not a runtime_error)";
    }
    return "(none)";
}

// What every attempt leaves: no temporary in its folder; and when it failed,
// an error that names the writer, the target and the system's reason and no
// HDF5 internals, and the target as it was.
void check_attempt(const limited_write& w, const fs::path& out, const fs::path& target, const std::string& error,
                   const char* reason, const std::string& before, const std::string& where, const failure& fail) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
    if (names != std::vector<std::string>{target.filename().string()}) fail(where + "a temporary was left");
    if (error == "(none)") return;
    const std::string prefix = w.op + "(" + target.string() + "): ";
    const std::string tail = reason;
    if (error.rfind(prefix, 0) != 0 || error.size() < tail.size() ||
        error.compare(error.size() - tail.size(), tail.size(), tail) != 0 || error.find("H5") != std::string::npos)
        fail(where + error);
    if (file_bytes(target) != before) fail(where + "the target changed");
}

// Every write at every limit: one that fails names the system's reason and
// leaves the target and the folder as they were; one with 64 KiB to spare
// succeeds. The failures it finds, each on standard error; then the process
// exits, and with it HDF5.
int write_under_limits(const fs::path& dir) {
    // Writes beyond the limit raise SIGXFSZ, which would kill the process.
    std::signal(SIGXFSZ, SIG_IGN);
    return each_limited_write(
        dir, [](const limited_write& w, const fs::path& out, const fs::path& target, const failure& fail) {
            const std::uint64_t size = fs::file_size(target);
            std::vector<std::uint64_t> levels;
            for (int k = 0; k < 10; ++k) levels.push_back(size * k / 10);
            for (const std::int64_t d : {-32768, -8192, 0, 4096, 16384, 65536})
                if (d >= 0 || size > static_cast<std::uint64_t>(-d)) levels.push_back(size + d);
            const std::string before = file_bytes(target);
            for (const std::uint64_t level : levels) {
                const std::string where = std::string(w.what) + " under " + std::to_string(level) + " of " +
                                          std::to_string(size) + " bytes: ";
                set_file_size_limit(level);
                const std::string error = attempt(w, target);
                set_file_size_limit(RLIM_INFINITY);
                check_attempt(w, out, target, error, "File too large", before, where, fail);
                if (error == "(none)") {
                    if (level + 8192 < size) fail(where + "the write did not fail");
                    if (file_bytes(target).size() != size) fail(where + "a file of another size was written");
                } else if (level >= size + 65536) {
                    fail(where + "a write with 64 KiB to spare failed");
                }
            }
        });
}

// Every write of every writer in turn fails (ENOSPC), and every later one, as
// on a full disk that cannot claim blocks ahead: the write fails cleanly at
// every stage, also in the writes HDF5 makes when it closes a dataset or the
// file.
int write_with_each_write_failing(const fs::path& dir) {
    return each_limited_write(
        dir, [](const limited_write& w, const fs::path& out, const fs::path& target, const failure& fail) {
            const std::string before = file_bytes(target);
            for (long n = 0;; ++n) {
                const std::string where = std::string(w.what) + " failing from write " + std::to_string(n) + ": ";
                tarvik::held_file_faults plan{n};
                tarvik::install_held_file_faults(&plan);
                const std::string error = attempt(w, target);
                tarvik::install_held_file_faults(nullptr);
                check_attempt(w, out, target, error, "No space left on device", before, where, fail);
                if (error == "(none)") {  // n is past the last write
                    if (n < 3) fail(where + "the write did not fail");
                    break;
                }
                if (n == 100000) {
                    fail(where + "the write never completes");
                    break;
                }
            }
        });
}

// A file size limit lowered while the file is written (by another thread, say)
// below the end of the space HDF5 has allocated, `room` bytes beyond what is
// written: the write fails with "File too large" where the limit stops it
// (the metadata HDF5 writes at the close, or the size it sets the file to),
// and the driver never asks the kernel for anything beyond the limit, so that
// SIGXFSZ, which kills a process that keeps its default action, never comes.
// The failures found, each on standard error.
int write_under_a_lowered_limit(const fs::path& dir) {
    std::signal(SIGXFSZ, SIG_DFL);
    const struct {
        std::uint64_t room;
        const char* error;
    } cases[] = {
        {0, "w: cannot write the file: File too large"},
        {65536, "w: cannot set the size of the file: File too large"},  // room for the metadata
    };
    int failures = 0;
    for (const auto& c : cases) {
        std::string error;
        try {
            tarvik::replace_file(dir / "t.h5", "w", [&](const H5::H5File& f) {
                write_content(f);
                f.flush(H5F_SCOPE_LOCAL);  // written, and the file's size set
                // Space allocated at once and never written: the file ends
                // short of its allocated end until its close sets its size.
                H5::DSetCreatPropList dcpl;
                if (H5Pset_obj_track_times(dcpl.getId(), 0) < 0 ||
                    H5Pset_alloc_time(dcpl.getId(), H5D_ALLOC_TIME_EARLY) < 0 ||
                    H5Pset_fill_time(dcpl.getId(), H5D_FILL_TIME_NEVER) < 0)
                    std::abort();
                const hsize_t n[1] = {hsize_t{1} << 20};
                f.createDataSet("unwritten", H5::PredType::NATIVE_INT8, H5::DataSpace(1, n), dcpl);
                set_file_size_limit(fs::file_size(f.getFileName()) + c.room);
            });
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        set_file_size_limit(RLIM_INFINITY);
        if (error != c.error || !fs::is_empty(dir)) {
            std::fprintf(stderr, "room %llu: %s\n", static_cast<unsigned long long>(c.room), error.c_str());
            ++failures;
        }
    }
    return failures;
}

TEST(FileReplacementDeathTest, AFileSizeLimitLoweredDuringAWriteFailsItWithoutASignal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    temp_dir tmp;
    EXPECT_EXIT(std::exit(write_under_a_lowered_limit(tmp.dir) == 0 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(FileReplacementDeathTest, WritesThatFailAtAnyWriteChangeNothingAndNeverCrash) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    temp_dir tmp;
    EXPECT_EXIT(std::exit(write_with_each_write_failing(tmp.dir) == 0 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(FileReplacementDeathTest, WritesStoppedByAFileSizeLimitChangeNothingAndNeverCrash) {
    // A fresh process, which exits through exit(): HDF5 closes what it still
    // holds at exit, where a failed close would crash it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    temp_dir tmp;
    EXPECT_EXIT(std::exit(write_under_limits(tmp.dir) == 0 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
