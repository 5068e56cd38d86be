// The chunk codec against zlib, HDF5's own: what one makes the other inflates,
// and every stream that is not exactly a chunk's bytes is told apart. Then the
// row reader, which reads and inflates only the chunks its rows lie in.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "h5zeb_test_util.hpp"
#include "io/deflate.hpp"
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
    tarvik::deflate::compressor c;
    for (const std::size_t n : {std::size_t{1}, std::size_t{100}, std::size_t{65535}, std::size_t{65536},
                                std::size_t{1} << 20, (std::size_t{1} << 20) + 7}) {
        for (const bool random : {false, true}) {
            SCOPED_TRACE(testing::Message() << n << (random ? " random" : " echo"));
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

TEST(ChunkCodec, RoomTooSmallForTheStreamIsReported) {
    // The writers store such a chunk as it is, as HDF5 does.
    const bytes in = sample_bytes(4096, true);
    bytes out(4095);
    EXPECT_EQ(tarvik::deflate::compressor().compress(in.data(), in.size(), out.data(), out.size()), 0u);
}

TEST(ChunkCodec, EveryStreamThatIsNotExactlyTheChunkIsToldApart) {
    const bytes chunk = sample_bytes(6000, false);
    const bytes half(chunk.begin(), chunk.begin() + 3000);
    bytes longer = chunk;
    longer.push_back(1);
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
        {"wrong checksum", bad_sum, inflated::corrupt},
        {"truncated", truncated, inflated::corrupt},
        {"no stream at all", sample_bytes(500, true), inflated::corrupt},
        {"nothing", {}, inflated::corrupt},
        {"bytes after the stream", trailing, inflated::exact},
    };
    for (const auto& c : cases) EXPECT_EQ(inflate_into(c.stream, chunk.size()), c.want) << c.what;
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
