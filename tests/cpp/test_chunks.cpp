// The chunk codec against zlib, HDF5's own: what one makes the other inflates,
// and every stream that is not exactly a chunk's bytes is told apart. Then the
// row reader, which reads and inflates only the chunks its rows lie in, and the
// chunk writer, which writes one batch while the team compresses the next.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "h5zeb_test_util.hpp"
#include "io/chunk_read.hpp"
#include "io/chunk_write.hpp"
#include "io/deflate.hpp"
#include "io/file_replacement.hpp"
#include "io/h5_error.hpp"
#include "io/h5zeb_scan.hpp"
#include "io/held_file.hpp"
#include "io/read_budget.hpp"
#include "signal/parallel.hpp"
#include "tarvik/h5zeb.hpp"
#include "test_util.hpp"

using namespace h5zeb_test;
using tarvik::deflate::inflated;
using test_util::expect_throws;

namespace {

using bytes = std::vector<std::uint8_t>;

// Echo-like bytes (compressible) or random ones (not).
bytes sample_bytes(std::size_t n, bool random, unsigned seed = 1) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> any(0, 255), noise(-2, 2);
    bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] =
            static_cast<std::uint8_t>(random ? any(gen) : 100 + static_cast<int>(40 * std::sin(0.3 * i)) + noise(gen));
    return out;
}

bytes zlib_stream(const bytes& in, int level = 3) {
    uLongf size = compressBound(in.size());
    bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, in.data(), in.size(), level), Z_OK);
    out.resize(size);
    return out;
}

bool zlib_inflates_to(const bytes& stream, const bytes& want) {
    bytes out(want.size() + 1);
    uLongf size = out.size();
    if (uncompress(out.data(), &size, stream.data(), stream.size()) != Z_OK) return false;
    out.resize(size);
    return out == want;
}

inflated inflate_into(const bytes& stream, std::size_t expected, bytes* out = nullptr) {
    bytes buf(expected + 16, 0xAB);
    const inflated r = tarvik::deflate::inflater().inflate(stream.data(), stream.size(), buf.data(), expected);
    // Nothing is written beyond the bytes expected.
    for (std::size_t i = expected; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xAB) << "byte " << i;
    buf.resize(expected);
    if (out) *out = buf;
    return r;
}

}  // namespace

TEST(ChunkCodec, StreamsRoundTripWithZlibBothWays) {
    for (const auto kind : {tarvik::deflate::values::integers, tarvik::deflate::values::floats}) {
        tarvik::deflate::compressor c(kind);
        for (const std::size_t n : {std::size_t{1}, std::size_t{100}, std::size_t{65535}, std::size_t{65536},
                                    std::size_t{1} << 20, (std::size_t{1} << 20) + 7}) {
            for (const bool random : {false, true}) {
                SCOPED_TRACE(testing::Message() << n << (random ? " random" : " echo")
                                                << (kind == tarvik::deflate::values::floats ? ", floats" : ""));
                const bytes in = sample_bytes(n, random);
                bytes stream(tarvik::deflate::stream_bound(n));
                const std::size_t size = c.compress(in.data(), n, stream.data(), stream.size());
                ASSERT_GT(size, 0u);
                stream.resize(size);
                EXPECT_TRUE(zlib_inflates_to(stream, in));  // what HDF5 and h5py read
                bytes back;
                EXPECT_EQ(inflate_into(stream, n, &back), inflated::exact);
                EXPECT_EQ(back, in);
                for (const int level : {1, 3, 9}) {
                    EXPECT_EQ(inflate_into(zlib_stream(in, level), n, &back), inflated::exact);
                    EXPECT_EQ(back, in);
                }
            }
        }
    }
}

TEST(ChunkCodec, BoundHoldsTheStreamsOfOtherEncoders) {
    // The readers refuse stored chunks above it: zlib's own bound, and its
    // stored blocks of 65,535 bytes (level 0, the most it ever makes), fit.
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{65535}, std::uint64_t{1} << 20,
                                  std::uint64_t{1} << 32, std::uint64_t{1} << 48, most / 2}) {
        SCOPED_TRACE(n);
        const std::uint64_t bound = tarvik::deflate::stream_bound(n);
        EXPECT_GE(bound, compressBound(n));
        EXPECT_GE(bound, n + 5 * (n / 65535 + 1) + 6);
    }
    EXPECT_EQ(tarvik::deflate::stream_bound(most), most);
    const bytes in = sample_bytes(300000, true);
    EXPECT_LE(zlib_stream(in, 0).size(), tarvik::deflate::stream_bound(in.size()));
}

TEST(ChunkCodec, RoomTooSmallForTheStreamIsReported) {
    // The writers store such a chunk as it is, as HDF5 does.
    const bytes in = sample_bytes(4096, true);
    bytes out(4095);
    for (const auto kind : {tarvik::deflate::values::integers, tarvik::deflate::values::floats})
        EXPECT_EQ(tarvik::deflate::compressor(kind).compress(in.data(), in.size(), out.data(), out.size()), 0u);
}

namespace {

// The bytes of float32 copies of int8 values, as a dataset's X holds them.
bytes as_floats(const bytes& values) {
    bytes out(values.size() * sizeof(float));
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float f = static_cast<std::int8_t>(values[i]);
        std::memcpy(out.data() + i * sizeof(float), &f, sizeof f);
    }
    return out;
}

}  // namespace

TEST(ChunkCodec, StreamsDependOnlyOnTheChunk) {
    // The 6,000-byte chunk of a dataset of one random signal of 1,500 samples,
    // echo-like int8 and float32 chunks, an incompressible one, and rows of one
    // clean echo from 32 phases: many starts of streams, where a compressor
    // that hashed anything but the input into its first matches would show.
    std::vector<bytes> chunks;
    std::mt19937 rng(0);
    bytes signal(1500);
    for (auto& v : signal) v = static_cast<std::uint8_t>(rng());
    chunks.push_back(as_floats(signal));
    chunks.push_back(sample_bytes(6000, false));
    chunks.push_back(as_floats(sample_bytes(1500, false, 2)));
    chunks.push_back(sample_bytes(6000, true));
    for (int phase = 0; phase < 32; ++phase) {
        bytes row(1000);
        for (std::size_t i = 0; i < row.size(); ++i)
            row[i] = static_cast<std::uint8_t>(std::lround(40 * std::sin(0.3 * static_cast<double>(i + 7 * phase))));
        chunks.push_back(row);
    }
    const tarvik::deflate::values kinds[] = {tarvik::deflate::values::integers, tarvik::deflate::values::floats};
    bytes out(tarvik::deflate::stream_bound(6000));
    std::vector<bytes> first[2];
    for (int k = 0; k < 2; ++k) {
        tarvik::deflate::compressor c(kinds[k]);
        for (const bytes& in : chunks) {
            const std::size_t size = c.compress(in.data(), in.size(), out.data(), out.size());
            ASSERT_GT(size, 0u);
            first[k].emplace_back(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
        }
    }
    // Each round makes its two compressors at new heap addresses: the blocks
    // held from round to round move the end of the heap by 16 to 17 KiB a time,
    // through 34 MiB of address space (over 500 of its 64 KiB blocks), and the
    // chunk is read from a new offset too.
    std::vector<std::unique_ptr<std::uint8_t[]>> held;
    bytes moved(6000 + 64);
    std::size_t differing = 0;
    for (std::size_t round = 0; round < 2048; ++round) {
        for (int k = 0; k < 2; ++k) {
            tarvik::deflate::compressor c(kinds[k]);
            for (std::size_t j = 0; j < chunks.size(); ++j) {
                std::uint8_t* in = moved.data() + round % 61;
                std::memcpy(in, chunks[j].data(), chunks[j].size());
                const std::size_t size = c.compress(in, chunks[j].size(), out.data(), out.size());
                const bytes& want = first[k][j];
                if (size != want.size() || !std::equal(want.begin(), want.end(), out.begin())) ++differing;
            }
        }
        held.emplace_back(new std::uint8_t[16384 + 16 * (round % 64)]);
    }
    EXPECT_EQ(differing, 0u) << "of " << 2048 * 2 * chunks.size() << " streams";
}

TEST(ChunkCodec, EveryStreamThatIsNotExactlyTheChunkIsToldApart) {
    const bytes chunk = sample_bytes(6000, false);
    const bytes half(chunk.begin(), chunk.begin() + 3000);
    bytes longer = chunk;
    longer.push_back(1);
    bytes far_longer;
    for (int i = 0; i < 10; ++i) far_longer.insert(far_longer.end(), chunk.begin(), chunk.end());
    bytes bad_sum = zlib_stream(chunk);
    bad_sum.back() ^= 1;
    bytes truncated = zlib_stream(chunk);
    truncated.resize(truncated.size() / 2);
    bytes trailing = zlib_stream(chunk);
    trailing.insert(trailing.end(), {1, 2, 3});
    const struct {
        const char* what;
        bytes stream;
        inflated want;
    } cases[] = {
        {"short", zlib_stream(half), inflated::too_short},
        {"empty stream", zlib_stream({}), inflated::too_short},
        {"long", zlib_stream(longer), inflated::too_long},
        {"far longer", zlib_stream(far_longer), inflated::too_long},
        {"wrong checksum", bad_sum, inflated::corrupt},
        {"truncated", truncated, inflated::corrupt},
        {"no stream at all", sample_bytes(500, true), inflated::corrupt},
        {"nothing", {}, inflated::corrupt},
        {"bytes after the stream", trailing, inflated::exact},
    };
    for (const auto& c : cases) EXPECT_EQ(inflate_into(c.stream, chunk.size()), c.want) << c.what;
    // Cut by a few bytes, the last block reads zero bits past the end, which
    // decode to more values, yet the stream is no chunk longer than this one.
    for (const bytes& whole : {zlib_stream(chunk), zlib_stream(chunk, 9), zlib_stream(longer)}) {
        for (std::size_t cut = 1; cut <= 16; ++cut) {
            const bytes stream(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(cut));
            EXPECT_EQ(inflate_into(stream, chunk.size()), inflated::corrupt) << "cut by " << cut;
        }
    }
}

// ---- the row reader -------------------------------------------------------------------------

namespace {

// A scan of 1200 signals of 2000 samples: chunks of 524 rows.
fs::path big_scan(const temp_dir& tmp, tarvik::array2d<std::int8_t>& data) {
    data = tarvik::array2d<std::int8_t>(1200, 2000);
    const bytes v = sample_bytes(data.size(), false, 3);
    std::memcpy(data.data(), v.data(), v.size());
    tarvik::zeb_header h;
    h.nlines = 1200;
    h.scanspline = 1;
    h.scanlen = 2000;
    const fs::path p = tmp / "big.h5zeb";
    tarvik::write_h5zeb(p, data, h, tarvik::zeb_labels::create_unlabeled(1200), std::nullopt);
    return p;
}

// Replaces the stored bytes of the chunk at row `row` with a stream that is
// too short.
void spoil_chunk(const fs::path& p, hsize_t row) {
    H5::H5File f(p.string(), H5F_ACC_RDWR);
    const H5::DataSet ds = f.openDataSet("data");
    const bytes half = sample_bytes(1000, false);
    const bytes stream = zlib_stream(half);
    const hsize_t offset[2] = {row, 0};
    ASSERT_GE(H5Dwrite_chunk(ds.getId(), H5P_DEFAULT, 0, offset, stream.size(), stream.data()), 0);
}

}  // namespace

TEST(ChunkRows, RowReaderInflatesOnlyTheChunksOfItsRows) {
    temp_dir tmp;
    tarvik::array2d<std::int8_t> data;
    const fs::path p = big_scan(tmp, data);
    spoil_chunk(p, 524);  // rows 524 .. 1047
    const struct {
        std::uint64_t start, count;
        bool reads;
    } cases[] = {{0, 10, true},   {0, 524, true},   {1048, 152, true}, {520, 4, true},
                 {520, 5, false}, {1047, 2, false}, {0, 1200, false},  {600, 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "rows " << c.start << " + " << c.count);
        if (!c.reads) {
            EXPECT_TRUE(expect_throws<std::runtime_error>(
                [&] { tarvik::read_h5zeb_rows(p, c.start, c.count); },
                "read_h5zeb_rows(" + p.string() +
                    "): 'data' dataset chunk at (524, 0) inflates to fewer bytes than the chunk holds"));
            continue;
        }
        const auto rows = tarvik::read_h5zeb_rows(p, c.start, c.count);
        ASSERT_EQ(rows.rows, c.count);
        ASSERT_EQ(rows.cols, 2000u);
        if (c.count > 0) {
            EXPECT_EQ(0, std::memcmp(rows.data(), data.row(c.start), c.count * 2000)) << "values";
        }
    }
}

// ---- finding the chunks of a file ---------------------------------------------------------

namespace {

// A file of a default header and "data" of rows x cols int8 values laid out as
// HDF5 itself writes them: chunks of chunk[0] x chunk[1] behind deflate, only
// those whose chunk row `written` picks written (the others read as the fill
// value, -5); with `v110`, the chunk indices of the 1.10 format (an
// extensible array when the first dimension is unlimited, a fixed array
// otherwise) in place of the B-tree.
struct chunked_layout {
    const char* what;
    hsize_t rows, cols;
    hsize_t chunk[2];
    bool v110, unlimited;
    std::function<bool(hsize_t)> written;
};

fs::path put_chunked_data(const temp_dir& tmp, const chunked_layout& c) {
    const fs::path p = tmp / "chunked.h5zeb";
    H5::FileAccPropList fapl;
    if (c.v110) fapl.setLibverBounds(H5F_LIBVER_V110, H5F_LIBVER_V110);
    H5::H5File f(p.string(), H5F_ACC_TRUNC, H5::FileCreatPropList::DEFAULT, fapl);
    f.createGroup("header");
    const hsize_t dims[2] = {c.rows, c.cols};
    const hsize_t max[2] = {c.unlimited ? H5S_UNLIMITED : c.rows, c.cols};
    H5::DSetCreatPropList plist;
    plist.setChunk(2, c.chunk);
    plist.setDeflate(6);
    const std::int8_t fill = -5;
    plist.setFillValue(H5::PredType::NATIVE_INT8, &fill);
    const H5::DataSet ds = f.createDataSet("data", H5::PredType::NATIVE_INT8, H5::DataSpace(2, dims, max), plist);
    for (hsize_t r = 0; r < c.rows; r += c.chunk[0]) {
        if (!c.written(r / c.chunk[0])) continue;
        const hsize_t n = std::min(c.chunk[0], c.rows - r);
        std::vector<std::int8_t> v(n * c.cols);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int8_t>((r * c.cols + i) % 251);
        H5::DataSpace file_space = ds.getSpace();
        const hsize_t offset[2] = {r, 0}, count[2] = {n, c.cols};
        file_space.selectHyperslab(H5S_SELECT_SET, count, offset);
        ds.write(v.data(), H5::PredType::NATIVE_INT8, H5::DataSpace(2, count), file_space);
    }
    return p;
}

// Rows [start, start + count) as HDF5 reads them.
bytes hdf5_rows(const fs::path& p, hsize_t start, hsize_t count) {
    H5::H5File f(p.string(), H5F_ACC_RDONLY);
    const H5::DataSet ds = f.openDataSet("data");
    hsize_t dims[2];
    ds.getSpace().getSimpleExtentDims(dims);
    bytes out(count * dims[1]);
    H5::DataSpace file_space = ds.getSpace();
    const hsize_t offset[2] = {start, 0}, extent[2] = {count, dims[1]};
    file_space.selectHyperslab(H5S_SELECT_SET, extent, offset);
    ds.read(out.data(), H5::PredType::NATIVE_INT8, H5::DataSpace(2, extent), file_space);
    return out;
}

bytes as_bytes(const tarvik::array2d<std::int8_t>& m) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(m.data());
    return bytes(p, p + m.size());
}

}  // namespace

// Chunks are found by looking each one up in the index, or, where few of a
// large grid were written, by listing the index once; either way every road
// reads what HDF5 reads, the chunks never written as the fill value.
TEST(ChunkIndex, EveryIndexAndEveryShareOfWrittenChunksReadsAsHdf5ReadsIt) {
    const auto all = [](hsize_t) { return true; };
    const std::vector<chunked_layout> layouts = {
        {"B-tree, a chunk per row", 300, 16, {1, 16}, false, false, all},
        {"B-tree, one chunk in three written", 300, 16, {1, 16}, false, false, [](hsize_t c) { return c % 3 == 0; }},
        {"B-tree, 5 of 4096 chunks written", 4096, 8, {1, 8}, false, false, [](hsize_t c) { return c % 1000 == 7; }},
        {"B-tree, none written", 4096, 8, {1, 8}, false, false, [](hsize_t) { return false; }},
        {"chunks across rows and columns, few written",
         2000,
         16,
         {2, 5},
         false,
         false,
         [](hsize_t c) { return c % 300 == 1; }},
        {"extensible array, a chunk per row", 300, 16, {1, 16}, true, true, all},
        {"extensible array, 3 of 4096 chunks written",
         4096,
         8,
         {1, 8},
         true,
         true,
         [](hsize_t c) { return c == 0 || c == 2000 || c == 4095; }},
        {"fixed array, every other chunk", 301, 16, {3, 16}, true, false, [](hsize_t c) { return c % 2 == 1; }},
    };
    temp_dir tmp;
    for (const auto& c : layouts) {
        SCOPED_TRACE(c.what);
        const fs::path p = put_chunked_data(tmp, c);
        const bytes want = hdf5_rows(p, 0, c.rows);
        EXPECT_EQ(as_bytes(tarvik::read_h5zeb(p).data), want);
        const auto lazy = tarvik::read_h5zeb_lazy(p);
        ASSERT_TRUE(lazy.lazy);
        // HDF5 reads the dataset while the lazy scan holds it open: every chunk
        // it read, those never written too, is in its chunk cache then.
        EXPECT_EQ(hdf5_rows(p, 0, c.rows), want);
        EXPECT_EQ(as_bytes(tarvik::read_lazy_signals(*lazy.lazy, "load")), want);
        for (const auto& [start, count] : std::vector<std::pair<hsize_t, hsize_t>>{
                 {0, 1}, {1, 7}, {c.rows - 3, 3}, {c.rows / 3, c.rows / 2}, {1, c.rows - 1}}) {
            SCOPED_TRACE(testing::Message() << "rows " << start << " + " << count);
            EXPECT_EQ(as_bytes(tarvik::read_h5zeb_rows(p, start, count)), hdf5_rows(p, start, count));
        }
    }
}

// With several damaged chunks, the first of them in the order of the read is
// the one named, whether the chunks fall into batches of two (one thread) or
// all in one (a team of four), whatever each chunk's damage.
TEST(ChunkIndex, TheFirstDamagedChunkIsNamedWhateverTheTeam) {
    temp_dir tmp;
    tarvik::array2d<std::int8_t> data;
    const fs::path p = big_scan(tmp, data);  // chunks at rows 0, 524 and 1048
    {
        H5::H5File f(p.string(), H5F_ACC_RDWR);
        const H5::DataSet ds = f.openDataSet("data");
        // The second chunk inflates to more than it holds; the third stores
        // more bytes than deflate makes of any chunk, which is seen before
        // anything of its batch is inflated.
        bytes longer(data.row(524), data.row(524) + 524 * 2000);
        longer.push_back(1);
        const bytes stream = zlib_stream(longer);
        const bytes too_big = sample_bytes((std::size_t{1} << 20) + (1 << 17), true);
        const hsize_t second[2] = {524, 0}, third[2] = {1048, 0};
        ASSERT_GE(H5Dwrite_chunk(ds.getId(), H5P_DEFAULT, 0, second, stream.size(), stream.data()), 0);
        ASSERT_GE(H5Dwrite_chunk(ds.getId(), H5P_DEFAULT, 0, third, too_big.size(), too_big.data()), 0);
    }
    const std::string chunk = "'data' dataset chunk at (524, 0) inflates to more bytes than the chunk holds";
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        const tarvik::forced_team team(threads);
        EXPECT_TRUE(expect_throws<std::runtime_error>([&] { tarvik::read_h5zeb(p); },
                                                      "read_h5zeb(" + p.string() + "): " + chunk));
        EXPECT_TRUE(expect_throws<std::runtime_error>([&] { tarvik::read_h5zeb_rows(p, 0, 1200); },
                                                      "read_h5zeb_rows(" + p.string() + "): " + chunk));
        const auto lazy = tarvik::read_h5zeb_lazy(p);
        ASSERT_TRUE(lazy.lazy);
        EXPECT_TRUE(expect_throws<std::runtime_error>([&] { tarvik::read_lazy_signals(*lazy.lazy, "load(x)"); },
                                                      "load(x): " + chunk));
    }
}

// ---- values of another type ---------------------------------------------------------------

// Values of another type are checked on the calling thread as their chunks
// are, in the order of the read: of two values int8 cannot hold, the one in
// the earlier chunk is named whatever the team, and only values of the rows
// read are looked at; values int8 holds read as they are stored.
TEST(ChunkConversion, TheFirstValueInt8CannotHoldIsNamedWhateverTheTeam) {
    temp_dir tmp;
    H5::H5File f((tmp / "values.h5").string(), H5F_ACC_TRUNC);
    const hsize_t dims[2] = {40, 100}, chunk[2] = {4, 50};
    H5::DSetCreatPropList plist;
    plist.setChunk(2, chunk);
    plist.setShuffle();
    plist.setDeflate(3);
    std::vector<std::int16_t> values(4000);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int16_t>((i * 37) % 256) - 128;
    const auto put = [&](const std::string& name, const std::vector<std::int16_t>& v) {
        const H5::DataSet ds = f.createDataSet(name, H5::PredType::STD_I16BE, H5::DataSpace(2, dims), plist);
        ds.write(v.data(), H5::PredType::NATIVE_INT16);
        return ds;
    };
    const H5::DataSet fits = put("fits", values);
    std::vector<std::int16_t> bad = values;
    bad[27 * 100 + 60] = 300;   // chunk (24, 50), the 14th of the read
    bad[33 * 100 + 10] = -200;  // chunk (32, 0), the 17th
    const H5::DataSet refused = put("refused", bad);
    const std::vector<std::int8_t> want(values.begin(), values.end());
    tarvik::read_budget budget(std::uint64_t{1} << 30);
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        const tarvik::forced_team team(threads);
        std::vector<std::int8_t> out(4000);
        tarvik::read_rows(fits, H5::PredType::NATIVE_INT8, out.data(), 0, 40, "fits", budget);
        EXPECT_EQ(out, want);
        EXPECT_TRUE(expect_throws<tarvik::file_error>(
            [&] { tarvik::read_rows(refused, H5::PredType::NATIVE_INT8, out.data(), 0, 40, "refused", budget); },
            "'refused' dataset holds 300, which is no int8 value"));
        EXPECT_TRUE(expect_throws<tarvik::file_error>(
            [&] { tarvik::read_rows(refused, H5::PredType::NATIVE_INT8, out.data(), 28, 12, "refused", budget); },
            "'refused' dataset holds -200, which is no int8 value"));
        tarvik::read_rows(refused, H5::PredType::NATIVE_INT8, out.data(), 0, 24, "refused", budget);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + 2400, want.begin()));
    }
}

// ---- shuffle and fletcher32 ----------------------------------------------------------------

namespace {

// A dataset of rows x cols values of `type` in chunks of chunk[0] x
// chunk[1], behind `filters` in that order (as HDF5 lets a pipeline list
// them), written by HDF5 itself: the values of each chunk row are echo-like,
// those of every third chunk row random. With `skipping`, the chunks of chunk
// rows 1 and 4 skipped one filter each (the first, and the second where there
// is one), as a writer may skip an optional filter chunk by chunk: their
// stored bytes are those HDF5 writes without that filter, put in place with
// the filter's bit in the chunk's mask. With `raw_edges`, created with
// H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS: HDF5 stores the chunks that reach
// past the extent without filters.
struct filtered_layout {
    hid_t type;
    hsize_t rows, cols;
    hsize_t chunk[2];
    std::vector<H5Z_filter_t> filters;
    bool skipping = false;
    bool raw_edges = false;
};

H5::DataSet put_filtered(H5::H5File& f, const std::string& name, const filtered_layout& c) {
    const hsize_t dims[2] = {c.rows, c.cols};
    H5::DSetCreatPropList plist;
    plist.setChunk(2, c.chunk);
    for (const H5Z_filter_t id : c.filters) {
        if (id == H5Z_FILTER_SHUFFLE) plist.setShuffle();
        if (id == H5Z_FILTER_DEFLATE) plist.setDeflate(6);
        if (id == H5Z_FILTER_FLETCHER32) {
            EXPECT_GE(H5Pset_fletcher32(plist.getId()), 0);
        }
    }
    if (c.raw_edges) {
        EXPECT_GE(H5Pset_chunk_opts(plist.getId(), H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS), 0);
    }
    const H5::DataType type(H5Tcopy(c.type));
    const H5::DataSet ds = f.createDataSet(name, type, H5::DataSpace(2, dims), plist);
    const std::size_t row = c.cols * type.getSize();
    bytes v(c.rows * row);
    for (hsize_t r = 0; r < c.rows; ++r) {
        const bytes values = sample_bytes(row, (r / c.chunk[0]) % 3 == 1, static_cast<unsigned>(r + 1));
        std::copy(values.begin(), values.end(), v.begin() + static_cast<std::ptrdiff_t>(r * row));
    }
    ds.write(v.data(), type);
    if (!c.skipping) return ds;
    for (const hsize_t chunk_row : {1, 4}) {
        if (chunk_row * c.chunk[0] >= c.rows) continue;
        const std::size_t skipped = (chunk_row / 3) % c.filters.size();
        filtered_layout without = c;
        without.filters.erase(without.filters.begin() + static_cast<std::ptrdiff_t>(skipped));
        without.skipping = false;
        const H5::DataSet other = put_filtered(f, name + " without", without);
        for (hsize_t col = 0; col < c.cols; col += c.chunk[1]) {
            const hsize_t offset[2] = {chunk_row * c.chunk[0], col};
            hsize_t size = 0;
            EXPECT_GE(H5Dget_chunk_storage_size(other.getId(), offset, &size), 0);
            bytes stored(size);
            std::uint32_t mask = 0;
            EXPECT_GE(H5Dread_chunk(other.getId(), H5P_DEFAULT, offset, &mask, stored.data()), 0);
            EXPECT_GE(H5Dwrite_chunk(ds.getId(), H5P_DEFAULT, 1u << skipped, offset, size, stored.data()), 0);
        }
        f.unlink(name + " without");
    }
    return ds;
}

// Rows [start, start + count) of a dataset as HDF5 reads them.
bytes hdf5_read(const H5::DataSet& ds, hsize_t start, hsize_t count) {
    const std::vector<hsize_t> dims = dims_of(ds);
    const H5::DataType type = ds.getDataType();
    bytes out(count * dims[1] * type.getSize());
    H5::DataSpace file_space = ds.getSpace();
    const hsize_t offset[2] = {start, 0}, extent[2] = {count, dims[1]};
    file_space.selectHyperslab(H5S_SELECT_SET, extent, offset);
    ds.read(out.data(), type, H5::DataSpace(2, extent), file_space);
    return out;
}

// "v<n>": GCC 12 warns (-Wrestrict) wrongly on a literal + std::to_string.
std::string numbered(std::size_t n) {
    std::string name = "v";
    name += std::to_string(n);
    return name;
}

bytes tarvik_read(const H5::DataSet& ds, hsize_t start, hsize_t count) {
    const std::vector<hsize_t> dims = dims_of(ds);
    const H5::DataType type = ds.getDataType();
    bytes out(count * dims[1] * type.getSize());
    tarvik::read_budget budget(std::uint64_t{1} << 40);
    tarvik::read_rows(ds, type, out.data(), start, count, "v", budget);
    return out;
}

}  // namespace

// Every order of shuffle, deflate and fletcher32 reads as HDF5 reads it, for
// elements of 1 to 16 bytes (3, 8 and 16 with fletcher32 before shuffle leave
// bytes that are no whole element), chunks of an odd size and of more than
// the 360 words after which fletcher32 folds its sums, chunks across rows and
// columns, and chunks that skipped a filter.
TEST(ChunkFilters, EveryOrderOfThePipelinesReadsAsHdf5ReadsIt) {
    const hid_t opaque3 = H5Tcreate(H5T_OPAQUE, 3), opaque16 = H5Tcreate(H5T_OPAQUE, 16);
    const struct {
        const char* what;
        hid_t type;
    } types[] = {{"int8", H5T_NATIVE_INT8},   {"big-endian int16", H5T_STD_I16BE}, {"3-byte opaque", opaque3},
                 {"float32", H5T_IEEE_F32LE}, {"float64", H5T_IEEE_F64LE},         {"16-byte opaque", opaque16}};
    constexpr H5Z_filter_t S = H5Z_FILTER_SHUFFLE, D = H5Z_FILTER_DEFLATE, F = H5Z_FILTER_FLETCHER32;
    const std::vector<std::vector<H5Z_filter_t>> pipelines = {{S, D}, {D, F}, {S, D, F}, {F, S, D}, {F, D},
                                                              {D, S}, {S},    {F},       {F, S}};
    const hsize_t chunks[][2] = {{9, 101}, {8, 33}};  // 909 elements; across columns
    temp_dir tmp;
    H5::H5File f((tmp / "filters.h5").string(), H5F_ACC_TRUNC);
    int n = 0;
    for (const auto& t : types) {
        for (const auto& pipeline : pipelines) {
            for (const auto& chunk : chunks) {
                SCOPED_TRACE(testing::Message() << t.what << ", filters " << testing::PrintToString(pipeline)
                                                << ", chunks " << chunk[0] << " x " << chunk[1]);
                const H5::DataSet ds = put_filtered(f, numbered(static_cast<std::size_t>(n++)),
                                                    {t.type, 37, 101, {chunk[0], chunk[1]}, pipeline, true});
                EXPECT_EQ(tarvik_read(ds, 0, 37), hdf5_read(ds, 0, 37));
                EXPECT_EQ(tarvik_read(ds, 5, 20), hdf5_read(ds, 5, 20));
            }
        }
    }
    H5Tclose(opaque3);
    H5Tclose(opaque16);
}

// Chunks of one, two and three elements, where shuffle keeps a single
// element as it is and transposes the bytes of two or more, read as HDF5
// reads them, behind shuffle alone and with deflate or fletcher32.
TEST(ChunkFilters, ChunksOfOneToThreeElementsReadAsHdf5ReadsThem) {
    constexpr H5Z_filter_t S = H5Z_FILTER_SHUFFLE, D = H5Z_FILTER_DEFLATE, F = H5Z_FILTER_FLETCHER32;
    const hid_t types[] = {H5T_STD_I16LE, H5T_IEEE_F32LE, H5T_IEEE_F64LE};
    const std::vector<std::vector<H5Z_filter_t>> pipelines = {{S}, {S, D}, {F, S}, {S, F}};
    const hsize_t chunks[][2] = {{1, 1}, {1, 2}, {2, 1}, {1, 3}, {3, 1}};
    temp_dir tmp;
    H5::H5File f((tmp / "small.h5").string(), H5F_ACC_TRUNC);
    int n = 0;
    for (const hid_t type : types) {
        for (const auto& pipeline : pipelines) {
            for (const auto& chunk : chunks) {
                SCOPED_TRACE(testing::Message() << H5Tget_size(type) << "-byte elements, filters "
                                                << testing::PrintToString(pipeline) << ", chunks " << chunk[0] << " x "
                                                << chunk[1]);
                const H5::DataSet ds = put_filtered(f, numbered(static_cast<std::size_t>(n++)),
                                                    {type, 6, 6, {chunk[0], chunk[1]}, pipeline});
                EXPECT_EQ(tarvik_read(ds, 0, 6), hdf5_read(ds, 0, 6));
            }
        }
    }
}

// HDF5 1.10 stores the partial edge chunks of a dataset made with
// H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS raw, with mask 0, and reads them so:
// every pipeline reads as HDF5 reads it, edge chunks in rows and in columns,
// through the chunk reader and the row reader; an edge chunk that is not
// exactly the chunk's bytes is refused.
TEST(ChunkFilters, PartialEdgeChunksStoredWithoutFiltersReadAsHdf5ReadsThem) {
    constexpr H5Z_filter_t S = H5Z_FILTER_SHUFFLE, D = H5Z_FILTER_DEFLATE, F = H5Z_FILTER_FLETCHER32;
    const hid_t types[] = {H5T_NATIVE_INT8, H5T_STD_I16LE, H5T_IEEE_F32LE};
    const std::vector<std::vector<H5Z_filter_t>> pipelines = {{S}, {D}, {F}, {S, D}, {D, F}, {S, D, F}, {F, S}};
    const hsize_t chunks[][2] = {{8, 101}, {8, 33}};  // 37 x 101: edges in rows; and in columns
    temp_dir tmp;
    int n = 0;
    for (const hid_t type : types) {
        for (const auto& pipeline : pipelines) {
            for (const auto& chunk : chunks) {
                SCOPED_TRACE(testing::Message() << H5Tget_size(type) << "-byte elements, filters "
                                                << testing::PrintToString(pipeline) << ", chunks " << chunk[0] << " x "
                                                << chunk[1]);
                const fs::path p = tmp / (numbered(static_cast<std::size_t>(n++)) + ".h5zeb");
                const std::size_t chunk_bytes = chunk[0] * chunk[1] * H5Tget_size(type);
                const hsize_t edge[2] = {32, 0};
                bytes want;
                {
                    H5::H5File f(p.string(), H5F_ACC_TRUNC);
                    f.createGroup("header");
                    const H5::DataSet ds =
                        put_filtered(f, "data", {type, 37, 101, {chunk[0], chunk[1]}, pipeline, false, true});
                    // The layout is the one the test means: the last chunk row raw.
                    hsize_t size = 0;
                    ASSERT_GE(H5Dget_chunk_storage_size(ds.getId(), edge, &size), 0);
                    ASSERT_EQ(size, chunk_bytes);
                    for (const auto& [start, count] :
                         std::vector<std::pair<hsize_t, hsize_t>>{{0, 37}, {5, 20}, {36, 1}, {30, 7}}) {
                        SCOPED_TRACE(testing::Message() << "rows " << start << " + " << count);
                        EXPECT_EQ(tarvik_read(ds, start, count), hdf5_read(ds, start, count));
                    }
                    want = hdf5_read(ds, 30, 7);
                }
                if (type == H5T_NATIVE_INT8) {
                    EXPECT_EQ(as_bytes(tarvik::read_h5zeb_rows(p, 30, 7)), want);
                }
                H5::H5File f(p.string(), H5F_ACC_RDWR);
                const H5::DataSet ds = f.openDataSet("data");
                // An edge chunk shorter or longer than the chunk.
                for (const std::size_t stored : {chunk_bytes - 1, chunk_bytes + 4}) {
                    const bytes raw(stored, 1);
                    ASSERT_GE(H5Dwrite_chunk(ds.getId(), H5P_DEFAULT, 0, edge, raw.size(), raw.data()), 0);
                    EXPECT_TRUE(expect_throws<tarvik::file_error>(
                        [&] { tarvik_read(ds, 0, 37); }, "'v' dataset chunk at (32, 0) stores " +
                                                             std::to_string(stored) + " bytes for a chunk of " +
                                                             std::to_string(chunk_bytes)));
                }
            }
        }
    }
}

namespace {

// Replaces the stored bytes of a chunk (filter mask 0).
void put_chunk(const H5::DataSet& ds, hsize_t row, const bytes& stored) {
    const hsize_t offset[2] = {row, 0};
    ASSERT_GE(H5Dwrite_chunk(ds.getId(), H5P_DEFAULT, 0, offset, stored.size(), stored.data()), 0);
}

bytes stored_chunk(const H5::DataSet& ds, hsize_t row) {
    const hsize_t offset[2] = {row, 0};
    hsize_t size = 0;
    EXPECT_GE(H5Dget_chunk_storage_size(ds.getId(), offset, &size), 0);
    bytes stored(size);
    std::uint32_t mask = 0;
    EXPECT_GE(H5Dread_chunk(ds.getId(), H5P_DEFAULT, offset, &mask, stored.data()), 0);
    EXPECT_EQ(mask, 0u);
    return stored;
}

bool hdf5_reads(const H5::DataSet& ds) {
    bytes out(ds.getStorageSize() + dims_of(ds)[0] * dims_of(ds)[1] * ds.getDataType().getSize());
    return H5Dread(ds.getId(), ds.getDataType().getId(), H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) >= 0;
}

}  // namespace

// HDF5 accepts a fletcher32 checksum stored with the bytes of each 16-bit
// half swapped (written so by HDF5 before 1.6.3), and so does the reader; any
// other checksum is refused by both.
TEST(ChunkFilters, Fletcher32ChecksumsAreCheckedAsHdf5ChecksThem) {
    temp_dir tmp;
    H5::H5File f((tmp / "sums.h5").string(), H5F_ACC_TRUNC);
    for (const auto& pipeline :
         std::vector<std::vector<H5Z_filter_t>>{{H5Z_FILTER_FLETCHER32}, {H5Z_FILTER_DEFLATE, H5Z_FILTER_FLETCHER32}}) {
        SCOPED_TRACE(testing::PrintToString(pipeline));
        const H5::DataSet ds =
            put_filtered(f, numbered(pipeline.size()), {H5T_NATIVE_INT8, 10, 101, {10, 101}, pipeline});
        const bytes good = stored_chunk(ds, 0);
        const bytes values = hdf5_read(ds, 0, 10);
        bytes swapped = good;
        std::swap(swapped[swapped.size() - 4], swapped[swapped.size() - 3]);
        std::swap(swapped[swapped.size() - 2], swapped[swapped.size() - 1]);
        put_chunk(ds, 0, swapped);
        ASSERT_TRUE(hdf5_reads(ds));
        EXPECT_EQ(tarvik_read(ds, 0, 10), values);
        for (const std::size_t at : {std::size_t{0}, good.size() / 2, good.size() - 1}) {
            SCOPED_TRACE(testing::Message() << "byte " << at << " changed");
            bytes spoiled = good;
            spoiled[at] ^= 0x10;
            put_chunk(ds, 0, spoiled);
            ASSERT_FALSE(hdf5_reads(ds));
            EXPECT_TRUE(expect_throws<tarvik::file_error>(
                [&] { tarvik_read(ds, 0, 10); }, "'v' dataset chunk at (0, 0) does not match its fletcher32 checksum"));
        }
    }
}

// A chunk that went through no filter that changes its size (shuffle alone,
// or with deflate skipped) stores exactly the chunk's bytes and its
// checksums: one shorter or longer is refused before it is decoded.
TEST(ChunkFilters, ChunksOfNoDeflateStoreExactlyTheirBytes) {
    constexpr H5Z_filter_t S = H5Z_FILTER_SHUFFLE, D = H5Z_FILTER_DEFLATE, F = H5Z_FILTER_FLETCHER32;
    const struct {
        std::vector<H5Z_filter_t> pipeline;
        std::uint32_t mask;  // the filters the stored chunk skipped
        std::size_t sums;    // checksum bytes the chunk holds
    } cases[] = {
        {{S}, 0, 0},      {{S, D}, 2, 0}, {{D}, 1, 0}, {{F, S}, 0, 4},
        {{S, D, F}, 2, 4}, {{F}, 0, 4},    {{F}, 1, 0},
    };
    temp_dir tmp;
    H5::H5File f((tmp / "sizes.h5").string(), H5F_ACC_TRUNC);
    int n = 0;
    // int8 behind shuffle alone: read straight into place.
    for (const auto& [c, type] : {std::pair{cases[0], H5T_NATIVE_INT8}, std::pair{cases[1], H5T_NATIVE_INT8},
                                  std::pair{cases[0], H5T_STD_I16LE}, std::pair{cases[1], H5T_STD_I16LE},
                                  std::pair{cases[2], H5T_STD_I16LE}, std::pair{cases[3], H5T_STD_I16LE},
                                  std::pair{cases[4], H5T_STD_I16LE}, std::pair{cases[5], H5T_STD_I16LE},
                                  std::pair{cases[6], H5T_STD_I16LE}}) {
        SCOPED_TRACE(testing::Message() << H5Tget_size(type) << "-byte elements, "
                                        << testing::PrintToString(c.pipeline) << ", mask " << c.mask);
        const H5::DataSet ds =
            put_filtered(f, numbered(static_cast<std::size_t>(n++)), {type, 20, 50, {10, 50}, c.pipeline});
        const std::size_t chunk_bytes = 10 * 50 * H5Tget_size(type);
        for (const std::ptrdiff_t off : {-1, 1, 2, 4, 8}) {
            const std::size_t stored = chunk_bytes + c.sums + static_cast<std::size_t>(off);
            SCOPED_TRACE(testing::Message() << stored << " bytes stored");
            const bytes b(stored, 3);
            const hsize_t offset[2] = {10, 0};
            ASSERT_GE(H5Dwrite_chunk(ds.getId(), H5P_DEFAULT, c.mask, offset, b.size(), b.data()), 0);
            EXPECT_TRUE(expect_throws<tarvik::file_error>(
                [&] { tarvik_read(ds, 0, 20); }, "'v' dataset chunk at (10, 0) stores " + std::to_string(stored) +
                                                     " bytes for a chunk of " + std::to_string(chunk_bytes)));
        }
    }
}

// Behind shuffles of one-byte elements alone a chunk's stored bytes are its
// values: each chunk that fills its place is read straight into it, and a read
// large enough to wake a team by the rule of inflating chunks wakes none, as
// the team would have nothing to do.
TEST(ChunkFilters, ReadsBehindShuffleOfBytesAloneWakeNoTeam) {
    constexpr H5Z_filter_t S = H5Z_FILTER_SHUFFLE, D = H5Z_FILTER_DEFLATE;
    temp_dir tmp;
    H5::H5File f((tmp / "bytes.h5").string(), H5F_ACC_TRUNC);
    const H5::DataSet ds = put_filtered(f, "v", {H5T_NATIVE_INT8, 24, hsize_t{1} << 20, {1, hsize_t{1} << 20}, {S}});
    const H5::DataSet deflated =
        put_filtered(f, "w", {H5T_NATIVE_INT8, 24, hsize_t{1} << 20, {1, hsize_t{1} << 20}, {S, D}});
    const bytes want = hdf5_read(ds, 0, 24);
    const tarvik::forced_team team(4, tarvik::team_forcing::by_rule);
    EXPECT_EQ(tarvik_read(ds, 0, 24), want);
    EXPECT_EQ(tarvik_read(ds, 3, 7), hdf5_read(ds, 3, 7));
    // A loop that stays on the calling thread counts as a region of another team.
    EXPECT_EQ(team.regions() - team.other_teams(), 0u) << "regions with a team";
    // The same chunks behind deflate are inflated on the team.
    EXPECT_EQ(tarvik_read(deflated, 0, 24), hdf5_read(deflated, 0, 24));
    EXPECT_EQ(team.regions() - team.other_teams(), 1u) << "regions with a team";
}

// Of two chunks of one batch that fail to decode, the lower is named, whether
// one thread decodes them or two threads of a team of four (the three small
// chunks of the dataset make one batch).
TEST(ChunkFilters, TheLowerOfTwoFailedChunksOfABatchIsNamed) {
    constexpr H5Z_filter_t S = H5Z_FILTER_SHUFFLE, D = H5Z_FILTER_DEFLATE, F = H5Z_FILTER_FLETCHER32;
    const struct {
        std::vector<H5Z_filter_t> pipeline;
        const char* failure;
    } cases[] = {
        {{D}, "inflates to more bytes than the chunk holds"},
        {{S, D}, "inflates to more bytes than the chunk holds"},
        {{D, F}, "does not match its fletcher32 checksum"},
    };
    temp_dir tmp;
    H5::H5File f((tmp / "failed.h5").string(), H5F_ACC_TRUNC);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.pipeline));
        const H5::DataSet ds =
            put_filtered(f, numbered(static_cast<std::size_t>(n++)), {H5T_NATIVE_INT8, 30, 100, {10, 100}, c.pipeline});
        if (c.pipeline.back() == F) {
            // A checksum that no longer matches, in the second and third chunk.
            for (const hsize_t row : {10, 20}) {
                bytes stored = stored_chunk(ds, row);
                stored[0] ^= 1;
                put_chunk(ds, row, stored);
            }
        } else {
            // The second chunk inflates to more bytes, the third to fewer.
            put_chunk(ds, 10, zlib_stream(sample_bytes(1001, false)));
            put_chunk(ds, 20, zlib_stream(sample_bytes(999, false)));
        }
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            const tarvik::forced_team team(threads);
            EXPECT_TRUE(expect_throws<tarvik::file_error>([&] { tarvik_read(ds, 0, 30); },
                                                          std::string("'v' dataset chunk at (10, 0) ") + c.failure));
        }
    }
}

// The first refused chunk of a read is named also when the refusals lie a
// window or more apart: a chunk that fails to decode comes before a refusal
// met while a later chunk is fetched beside its decode, and the other way
// round. Chunks of 1 MiB make windows of two chunks on one thread and of
// eight with a team of four.
TEST(ChunkFilters, TheFirstRefusedChunkIsNamedAcrossBatches) {
    constexpr hsize_t rows = 24, cols = hsize_t{1} << 20;
    const std::string inflates_long = "inflates to more bytes than the chunk holds";
    const std::string stores_more = "stores more bytes than deflate makes of it";
    const struct {
        hsize_t undecodable, oversized;
        hsize_t named;
        std::string failure;
    } cases[] = {
        {5, 14, 5, inflates_long}, {14, 5, 5, stores_more},   {7, 8, 7, inflates_long},
        {8, 7, 7, stores_more},    {1, 23, 1, inflates_long},
    };
    temp_dir tmp;
    H5::H5File f((tmp / "batches.h5").string(), H5F_ACC_TRUNC);
    const hsize_t dims[2] = {rows, cols}, chunk[2] = {1, cols};
    H5::DSetCreatPropList plist;
    plist.setChunk(2, chunk);
    plist.setDeflate(1);
    const bytes zeros(rows * cols, 0);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "undecodable chunk " << c.undecodable << ", oversized " << c.oversized);
        const H5::DataSet ds = f.createDataSet(numbered(static_cast<std::size_t>(n++)), H5::PredType::NATIVE_INT8,
                                               H5::DataSpace(2, dims), plist);
        ds.write(zeros.data(), H5::PredType::NATIVE_INT8);
        put_chunk(ds, c.undecodable, zlib_stream(bytes(cols + 1, 0)));
        put_chunk(ds, c.oversized, bytes(2 * cols, 7));
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            const tarvik::forced_team team(threads);
            EXPECT_TRUE(expect_throws<tarvik::file_error>(
                [&] { tarvik_read(ds, 0, rows); },
                "'v' dataset chunk at (" + std::to_string(c.named) + ", 0) " + c.failure));
        }
        f.unlink(numbered(static_cast<std::size_t>(n - 1)));
    }
}

// The row reader reads only the chunks of its rows behind every pipeline,
// and names a damaged one as for deflate alone.
TEST(ChunkFilters, RowReaderChecksTheChunksOfItsRowsBehindEveryPipeline) {
    constexpr H5Z_filter_t S = H5Z_FILTER_SHUFFLE, D = H5Z_FILTER_DEFLATE, F = H5Z_FILTER_FLETCHER32;
    const struct {
        std::vector<H5Z_filter_t> pipeline;
        const char* failure;
    } cases[] = {
        {{S, D}, "inflates to fewer bytes than the chunk holds"},
        {{S, D, F}, "does not match its fletcher32 checksum"},
    };
    temp_dir tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.pipeline));
        const fs::path p = tmp / "rows.h5zeb";
        bytes want;
        {
            H5::H5File f(p.string(), H5F_ACC_TRUNC);
            f.createGroup("header");
            const H5::DataSet ds = put_filtered(f, "data", {H5T_NATIVE_INT8, 30, 100, {10, 100}, c.pipeline});
            want = hdf5_read(ds, 0, 10);
            bytes stored = stored_chunk(ds, 10);
            if (c.pipeline.back() == F)
                stored[0] ^= 1;
            else
                stored = zlib_stream(sample_bytes(999, false));
            put_chunk(ds, 10, stored);
        }
        const auto rows = tarvik::read_h5zeb_rows(p, 3, 7);
        EXPECT_EQ(0, std::memcmp(rows.data(), want.data() + 300, 700));
        EXPECT_TRUE(expect_throws<std::runtime_error>(
            [&] { tarvik::read_h5zeb_rows(p, 5, 10); },
            "read_h5zeb_rows(" + p.string() + "): 'data' dataset chunk at (10, 0) " + c.failure));
    }
}

// ---- the chunk writer -----------------------------------------------------------------------

namespace {

// The message of what fn throws, "" when it returns.
std::string expect_any_error(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// The in-order loop: every row is made once, anywhere on the team, and handed
// once, on the calling thread, in order, after it was made; a row is made only
// once the row a window before it was handed; the team makes rows while a
// row is handed.
TEST(ParallelRowsInOrder, HandsEveryRowInOrderOnTheCallingThreadAfterItIsMade) {
    const std::thread::id caller = std::this_thread::get_id();
    for (const int threads : {1, 4}) {
        for (const std::size_t window : {std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
            for (const std::size_t rows : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{67}}) {
                SCOPED_TRACE(testing::Message() << threads << " threads, window " << window << ", " << rows << " rows");
                const tarvik::forced_team team(threads);
                std::vector<std::atomic<int>> made(rows);
                std::atomic<std::size_t> handed{0}, made_elsewhere{0}, too_early{0};
                std::vector<std::size_t> order;
                bool all_on_caller = true, all_made_before = true;
                const auto make = [&](int&, std::size_t r) {
                    if (r >= window && handed.load() < r - window + 1) too_early.fetch_add(1);
                    if (std::this_thread::get_id() != caller) made_elsewhere.fetch_add(1);
                    made[r].fetch_add(1);
                };
                const auto hand = [&](std::size_t r) noexcept {
                    all_on_caller = all_on_caller && std::this_thread::get_id() == caller;
                    all_made_before = all_made_before && made[r].load() == 1;
                    order.push_back(r);
                    // With a team and room in the window, the others make rows
                    // meanwhile: wait (at most 20 s, a guard against a hang)
                    // until one has.
                    if (r == 0 && threads > 1 && window > 1 && rows > 1) {
                        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                        while (made_elsewhere.load() == 0 && std::chrono::steady_clock::now() < until)
                            std::this_thread::yield();
                    }
                    handed.store(r + 1);
                    return true;
                };
                EXPECT_TRUE(tarvik::parallel_rows_in_order(rows, window, tarvik::fork_decision(false), 0, make, hand));
                std::vector<std::size_t> want(rows);
                std::iota(want.begin(), want.end(), std::size_t{0});
                EXPECT_EQ(order, want);
                for (std::size_t r = 0; r < rows; ++r) EXPECT_EQ(made[r].load(), 1) << "row " << r;
                EXPECT_TRUE(all_on_caller);
                EXPECT_TRUE(all_made_before);
                EXPECT_EQ(too_early.load(), 0u) << "rows made before their slot was free";
                if (threads > 1 && rows > 0) {
                    EXPECT_EQ(team.regions(), 1u);
                    EXPECT_EQ(team.other_teams(), 0u);
                    if (window > 1 && rows > 1) {
                        EXPECT_GE(made_elsewhere.load(), 1u) << "no row made beside a hand";
                    }
                } else {
                    EXPECT_EQ(made_elsewhere.load(), 0u);
                }
            }
        }
    }
}

// The loop stops at the first row in order that fails: a row that cannot be
// made is rethrown after every row before it was handed, a hand that fails
// ends the loop there, over a later row that could not be made; a state that
// cannot be copied hands nothing.
TEST(ParallelRowsInOrder, StopsAtTheFirstRowInOrderThatFails) {
    struct case_ {
        std::size_t bad_make, bad_hand;
        const char* error;  // nullptr: returns false
        std::size_t handed;
    };
    const std::size_t none = std::size_t(-1);
    const case_ cases[] = {
        {2, none, "row 2", 2}, {0, none, "row 0", 0}, {66, none, "row 66", 66},
        {5, 3, nullptr, 3},    {3, 5, "row 3", 3},    {none, 0, nullptr, 0},
    };
    for (const int threads : {1, 4}) {
        for (const std::size_t window : {std::size_t{1}, std::size_t{8}}) {
            for (const case_& c : cases) {
                SCOPED_TRACE(testing::Message() << threads << " threads, window " << window << ", make fails at "
                                                << c.bad_make << ", hand at " << c.bad_hand);
                const tarvik::forced_team team(threads);
                std::vector<std::size_t> order;
                const auto make = [&](int&, std::size_t r) {
                    if (r == c.bad_make || r == 67 - 1) throw std::runtime_error("row " + std::to_string(r));
                };
                const auto hand = [&](std::size_t r) noexcept {
                    if (r == c.bad_hand) return false;
                    order.push_back(r);
                    return true;
                };
                bool returned = true;
                const std::string error = expect_any_error([&] {
                    returned = tarvik::parallel_rows_in_order(67, window, tarvik::fork_decision(false), 0, make, hand);
                });
                if (c.error != nullptr) {
                    EXPECT_EQ(error, c.error);
                } else {
                    EXPECT_EQ(error, "");
                    EXPECT_FALSE(returned);
                }
                std::vector<std::size_t> want(c.handed);
                std::iota(want.begin(), want.end(), std::size_t{0});
                EXPECT_EQ(order, want);
            }
            // Its copies throw while `refuse` holds; once they do not, the
            // same loop hands every row (and runs with the team).
            struct uncopyable {
                const bool* refuse;
                explicit uncopyable(const bool* r) : refuse(r) {}
                uncopyable(const uncopyable& other) : refuse(other.refuse) {
                    if (*refuse) throw std::runtime_error("no copy");
                }
            };
            const tarvik::forced_team team(threads);
            for (const bool refuse : {true, false}) {
                std::size_t hands = 0;
                EXPECT_EQ(expect_any_error([&] {
                              tarvik::parallel_rows_in_order(
                                  9, window, tarvik::fork_decision(false), uncopyable{&refuse},
                                  [](uncopyable&, std::size_t) {}, [&](std::size_t) noexcept {
                                      ++hands;
                                      return true;
                                  });
                          }),
                          refuse ? "no copy" : "");
                EXPECT_EQ(hands, refuse ? 0u : 9u);
            }
        }
    }
}

namespace {

// Writes a dataset of 400 int8 rows of 1,000 values in chunks of 10 rows (40
// chunks, batches of a few) through the chunk writer into a new file whose
// n-th write fails, and with it the file (none when n < 0); fill throws for chunk `bad`.
// The error, or "(none)".
std::string write_chunks_failing(const fs::path& target, long n, std::uint64_t bad) {
    const bytes values = sample_bytes(400 * 1000, false, 5);
    std::string error = "(none)";
    tarvik::held_file_faults plan{n};
    tarvik::install_held_file_faults(&plan);
    try {
        tarvik::replace_file(target, "test", [&](const H5::H5File& f) {
            const hsize_t dims[2] = {400, 1000};
            const hsize_t chunk[2] = {10, 1000};
            H5::DSetCreatPropList plist;
            plist.setChunk(2, chunk);
            plist.setDeflate(tarvik::deflate::recorded_level);
            const H5::DataSet ds = f.createDataSet("X", H5::PredType::NATIVE_INT8, H5::DataSpace(2, dims), plist);
            tarvik::chunk_writer(ds, "X").write(
                0, 40, [&](std::uint64_t c, tarvik::chunk_writer::scratch&) -> const std::uint8_t* {
                    if (c == bad) throw std::runtime_error("chunk " + std::to_string(c) + " cannot be made");
                    return values.data() + c * 10000;
                });
        });
    } catch (const std::exception& e) {
        error = e.what();
    }
    tarvik::install_held_file_faults(nullptr);
    return error;
}

}  // namespace

// A failed write stops the write at its chunk, which is named, also over a
// failure of a later chunk that the team compressed beside it; a failure of a
// chunk before the failed write is named instead. The same errors whatever the
// team.
TEST(ChunkWriter, TheLowestFailingChunkIsNamedWhateverTheTeam) {
    temp_dir tmp;
    const fs::path target = tmp / "w.h5";
    const std::string no_space = "test: 'X' dataset: cannot write the chunk at (";
    const std::uint64_t bad = 21;
    const std::string bad_error = "chunk 21 cannot be made";
    std::size_t write_failures = 0;
    for (long n = 0; n < 48; ++n) {
        SCOPED_TRACE(testing::Message() << "writes failing from write " << n);
        std::string alone, beside;
        {
            const tarvik::forced_team single(1);
            alone = write_chunks_failing(target, n, std::uint64_t(-1));
            beside = write_chunks_failing(target, n, bad);
        }
        const tarvik::forced_team team(4);
        EXPECT_EQ(write_chunks_failing(target, n, std::uint64_t(-1)), alone);
        EXPECT_EQ(write_chunks_failing(target, n, bad), beside);
        if (alone.rfind(no_space, 0) != 0) continue;
        ++write_failures;
        // "(r, 0): No space left on device": chunk r / 10 failed.
        const std::uint64_t failed = std::stoull(alone.substr(no_space.size())) / 10;
        EXPECT_EQ(alone, no_space + std::to_string(failed * 10) + ", 0): No space left on device");
        EXPECT_EQ(beside, failed < bad ? alone : bad_error);
    }
    EXPECT_GE(write_failures, 25u) << "writes that failed at a chunk";
}
