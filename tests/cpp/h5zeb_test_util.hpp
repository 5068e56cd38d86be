// Helpers of the .h5zeb and scan tests: a temporary directory per test, a
// sample scan, in-place edits of a written file through the HDF5 API, and
// datasets whose values would come from elsewhere.
#pragma once

#include <H5Cpp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tarvik/h5zeb.hpp"

namespace h5zeb_test {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it.
struct temp_dir {
    fs::path dir;
    temp_dir() {
        std::string tmpl = (fs::temp_directory_path() / "tarvik-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        // The broken files below make HDF5 print its error stack otherwise.
        H5::Exception::dontPrint();
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    ~temp_dir() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path operator/(const std::string& name) const { return dir / name; }
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        return out;
    }
};

// Six signals of 100 samples on a 2 x 3 grid, every field set.
struct sample {
    tarvik::array2d<std::int8_t> data{6, 100};
    tarvik::zeb_header header;
    tarvik::zeb_labels labels{{0, 1, 2, -1, 0, 1}, {"healthy", "crack", "void"}};
    std::optional<std::vector<std::int32_t>> starts{{0, 5, -1, 3, 2, 1}};

    sample() {
        for (std::size_t i = 0; i < data.size(); ++i)
            data.storage[i] = static_cast<std::int8_t>(static_cast<int>((i * 37) % 256) - 128);
        header.nlines = 2;
        header.scanspline = 3;
        header.scanlen = 100;
        header.samplerate = 50.0;
        header.tzero = -12;
        header.resolution = 5.5;
        header.interpolated = true;
        header.quality = false;
        header.mode = "echo";
        header.transducer_in = "in \xc3\xa9";
        header.transducer_through = "through";
        header.cellid = "cell-7";
        header.downsample_factor = 2;
        header.extra["b_flag"] = true;
        header.extra["d_real"] = 2.25;
        header.extra["s_text"] = std::string("text");
        header.extra["z_int"] = std::int64_t{-42};
    }
    void write(const fs::path& p) const { tarvik::write_h5zeb(p, data, header, labels, starts); }
};

// Opens a written file for editing through the HDF5 API.
inline void edit(const fs::path& p, const std::function<void(H5::H5File&)>& fn) {
    H5::H5File f(p.string(), H5F_ACC_RDWR);
    fn(f);
}

inline std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Layout, chunk shape and filters (id, first client value) of a dataset.
struct chunk_info {
    H5D_layout_t layout;
    std::vector<hsize_t> chunk;
    std::vector<std::pair<H5Z_filter_t, unsigned>> filters;  // id, first client value
};

inline chunk_info storage_of(const H5::DataSet& ds) {
    const H5::DSetCreatPropList p = ds.getCreatePlist();
    chunk_info info{p.getLayout(), {}, {}};
    if (info.layout == H5D_CHUNKED) {
        hsize_t dims[8];
        const int n = p.getChunk(8, dims);
        info.chunk.assign(dims, dims + n);
    }
    for (int i = 0; i < p.getNfilters(); ++i) {
        unsigned flags = 0, cd[4] = {0, 0, 0, 0};
        size_t ncd = 4;
        char name[64];
        unsigned config = 0;
        const H5Z_filter_t id = p.getFilter(i, flags, ncd, cd, sizeof name, name, config);
        info.filters.emplace_back(id, ncd > 0 ? cd[0] : 0u);
    }
    return info;
}

inline std::vector<hsize_t> dims_of(const H5::DataSet& ds) {
    const H5::DataSpace s = ds.getSpace();
    std::vector<hsize_t> d(static_cast<std::size_t>(s.getSimpleExtentNdims()));
    s.getSimpleExtentDims(d.data());
    return d;
}

inline const std::vector<std::pair<H5Z_filter_t, unsigned>> deflate3 = {{H5Z_FILTER_DEFLATE, 3u}};

// ---- files whose values would come from elsewhere ---------------------------------------

// A second HDF5 file beside p, built by fn.
inline fs::path file_beside(const fs::path& p, const char* name, const std::function<void(H5::H5File&)>& fn) {
    const fs::path other = p.parent_path() / name;
    H5::H5File f(other.string(), H5F_ACC_TRUNC);
    fn(f);
    return other;
}

inline H5::DataSpace space_of(const std::vector<hsize_t>& dims) {
    return H5::DataSpace(static_cast<int>(dims.size()), dims.data());
}

// A file beside p holding a zero-filled dataset `name` of these extents.
inline fs::path dataset_beside(const fs::path& p, const std::string& name, const H5::DataType& type,
                               const std::vector<hsize_t>& dims) {
    return file_beside(p, "other.h5", [&](H5::H5File& f) {
        std::size_t bytes = type.getSize();
        for (hsize_t d : dims) bytes *= static_cast<std::size_t>(d);
        const std::vector<char> zeros(bytes, 0);
        f.createDataSet(name, type, space_of(dims)).write(zeros.data(), type);
    });
}

// Replaces the object `name` of p by an external link to the object of that
// name in other; with via_soft_link, by a soft link to such an external link.
inline void link_to_other_file(const fs::path& p, const std::string& name, const fs::path& other,
                               bool via_soft_link = false) {
    edit(p, [&](H5::H5File& f) {
        if (f.nameExists(name)) f.unlink(name);
        const std::string link = via_soft_link ? "elsewhere" : name;
        if (H5Lcreate_external(other.c_str(), ("/" + name).c_str(), f.getId(), link.c_str(), H5P_DEFAULT, H5P_DEFAULT) <
                0 ||
            (via_soft_link &&
             H5Lcreate_soft(("/" + link).c_str(), f.getId(), name.c_str(), H5P_DEFAULT, H5P_DEFAULT) < 0))
            throw std::runtime_error("cannot create the links");
    });
}

inline void put_dataset_with(const fs::path& p, const std::string& name, const H5::DataType& type,
                             const H5::DataSpace& space, const H5::DSetCreatPropList& plist) {
    edit(p, [&](H5::H5File& f) {
        if (f.nameExists(name)) f.unlink(name);
        f.createDataSet(name, type, space, plist);
    });
}

// Raw data kept in the file "secret.txt" beside p (which reads would return).
inline void put_external_dataset(const fs::path& p, const std::string& name, const H5::DataType& type,
                                 const std::vector<hsize_t>& dims) {
    hsize_t bytes = type.getSize();
    for (hsize_t d : dims) bytes *= d;
    const fs::path secret = p.parent_path() / "secret.txt";
    std::ofstream(secret) << std::string(static_cast<std::size_t>(bytes), 's');
    H5::DSetCreatPropList plist;
    plist.setExternal(secret.c_str(), 0, bytes);
    put_dataset_with(p, name, type, space_of(dims), plist);
}

// A virtual dataset whose values are those of a dataset in a file beside p.
inline void put_virtual_dataset(const fs::path& p, const std::string& name, const H5::DataType& type,
                                const std::vector<hsize_t>& dims) {
    const fs::path other = dataset_beside(p, name, type, dims);
    const H5::DataSpace space = space_of(dims);
    H5::DSetCreatPropList plist;
    if (H5Pset_virtual(plist.getId(), space.getId(), other.c_str(), ("/" + name).c_str(), space.getId()) < 0)
        throw std::runtime_error("H5Pset_virtual failed");
    put_dataset_with(p, name, type, space, plist);
}

// A 2-D dataset of these extents stored in chunks of 1 GiB or more (possible
// with unlimited maximum extents), of which HDF5 would allocate one to read any
// value.
inline void put_huge_chunk_dataset(const fs::path& p, const std::string& name, const H5::DataType& type,
                                   const std::vector<hsize_t>& dims) {
    const hsize_t max[2] = {H5S_UNLIMITED, H5S_UNLIMITED};
    const hsize_t side = type.getSize() == 1 ? hsize_t{1} << 15 : hsize_t{1} << 14;
    const hsize_t chunk[2] = {side, side};
    H5::DSetCreatPropList plist;
    plist.setChunk(2, chunk);
    plist.setDeflate(3);
    put_dataset_with(p, name, type, H5::DataSpace(2, dims.data(), max), plist);
}

// Sets the stored size of the first chunk of `name` to 0 in the chunk index,
// its address kept, as only a patched file holds it. The writers' files index
// their chunks with HDF5's B-tree of the 1.8 format, whose keys hold a chunk's
// size (4 bytes), filter mask (4) and offset (8 per dimension and one more),
// little-endian, each followed by the address of its chunk (8 bytes): the key
// and the address together stand in the file once.
inline void empty_first_chunk(const fs::path& p, const std::string& name) {
    hsize_t size = 0;
    unsigned mask = 0;
    int rank = 0;
    haddr_t addr = 0;
    {
        H5::H5File f(p.string(), H5F_ACC_RDONLY);
        const H5::DataSet ds = f.openDataSet(name);
        const H5::DataSpace space = ds.getSpace();
        rank = space.getSimpleExtentNdims();
        hsize_t offset[8];
        if (H5Dget_chunk_info(ds.getId(), space.getId(), 0, offset, &mask, &addr, &size) < 0)
            throw std::runtime_error("H5Dget_chunk_info failed");
    }
    const std::size_t offsets = 8 * static_cast<std::size_t>(rank + 1);
    std::string key(8 + offsets + 8, '\0');
    const std::uint32_t size32 = static_cast<std::uint32_t>(size), mask32 = mask;
    const std::uint64_t addr64 = addr;
    std::memcpy(key.data(), &size32, 4);
    std::memcpy(key.data() + 4, &mask32, 4);
    std::memcpy(key.data() + 8 + offsets, &addr64, 8);
    const std::string bytes = file_bytes(p);
    const std::size_t at = bytes.find(key);
    if (at == std::string::npos || bytes.find(key, at + 1) != std::string::npos)
        throw std::runtime_error("the key of the first chunk is not in the file once");
    std::fstream io(p, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(static_cast<std::streamoff>(at));
    io.write("\0\0\0\0", 4);
}

// Replaces the file p by a FIFO, which an open would block on.
inline void make_fifo(const fs::path& p) {
    fs::remove(p);
    if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
}

// For a death-test child: limits the address space to the current size plus
// 1 GiB, runs `failures` (which returns what went wrong) and exits: 0 when
// nothing went wrong, 1 when something did, 2 when no limit could be set.  A
// reader that allocated what a file declares gets std::bad_alloc there instead
// of its expected message, and cannot exhaust the machine's memory.
[[noreturn]] inline void exit_with_failures_under_memory_limit(
    const std::function<std::vector<std::string>()>& failures) {
    int code = 0;
    unsigned long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 30);
    const rlimit rl{limit, limit};
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &rl) != 0) {
        std::fprintf(stderr, "cannot limit the address space\n");
        code = 2;
    } else {
        for (const auto& f : failures()) {
            std::fprintf(stderr, "%s\n", f.c_str());
            code = 1;
        }
    }
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace h5zeb_test
