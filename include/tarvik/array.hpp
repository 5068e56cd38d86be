// Dense row-major containers shared by the whole core.
//
// array2d can also be a read-only view of outside elements (`external`), so the
// numeric routines read numpy input in place; array3d always owns its elements.
//
// The owned elements of an array2d live in a std::vector whose allocator
// default-initialises: a new element of an arithmetic type is left as the
// allocation found it. The constructors below still zero-fill (or fill) every
// element; only array2d::uninitialized skips the fill, for results whose every
// element the caller writes before anything reads it. A large block is memory
// that malloc recycles when it comes back already in place (no page of it to
// fault in); otherwise it is fresh memory that starts on a 2 MiB boundary and
// is marked for transparent huge pages, so a result of tens of MiB takes a few
// page faults instead of thousands. Blocks come from malloc and go back with
// free(), whatever their size.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarvik/checked.hpp"

namespace tarvik {

namespace detail {

inline constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// Whether every whole page of a block of at least one huge page is in memory
// already: memory that malloc recycles from its heap usually is, a fresh
// mapping has none of its pages yet, and a heap block that is only partly
// resident would fault its other pages in one small page at a time. (The
// block goes by its address: nothing of it is read.)
inline bool resident(std::uintptr_t block, std::size_t bytes) noexcept {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    constexpr std::size_t batch = 4096;  // pages asked about per call
    unsigned char in_core[batch];
    std::uintptr_t at = (block + page - 1) & ~(page - 1);
    const std::uintptr_t end = (block + bytes) & ~(page - 1);
    while (at < end) {
        const std::size_t pages = std::min<std::size_t>(batch, (end - at) / page);
        if (::mincore(reinterpret_cast<void*>(at), pages * page, in_core) != 0) return false;
        for (std::size_t i = 0; i < pages; ++i)
            if ((in_core[i] & 1) == 0) return false;
        at += pages * page;
    }
    return true;
}

// Element blocks of at least one huge page: what malloc gives when its pages
// are all there already (as numpy's results are, in a process that has freed
// large arrays before), else fresh memory aligned to huge pages whose whole
// huge pages are advised for them (best effort: a kernel without them ignores
// it). The partial page at the end keeps small pages, so a block never
// occupies more memory than its elements do.
inline void* allocate_block(std::size_t bytes) {
    if (bytes >= huge_page_bytes) {
        if (void* p = std::malloc(bytes)) {
            if (resident(reinterpret_cast<std::uintptr_t>(p), bytes)) return p;
            std::free(p);
        }
        const std::size_t whole = bytes & ~(huge_page_bytes - 1);
        const std::size_t rounded = whole == bytes ? bytes : whole + huge_page_bytes;
        if (rounded >= bytes) {  // else the size wraps: malloc below fails it
            if (void* p = std::aligned_alloc(huge_page_bytes, rounded)) {
                ::madvise(p, whole, MADV_HUGEPAGE);
                return p;
            }
            throw std::bad_alloc();
        }
    }
    if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
    throw std::bad_alloc();
}

inline void free_block(void* p) noexcept { std::free(p); }

}  // namespace detail

// The allocator of array2d's element vector: malloc'd blocks (huge-page
// aligned when large) whose elements are default-initialised, so that
// std::vector(n) leaves arithmetic elements unwritten.
template <typename T>
struct element_allocator {
    static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned element type");
    using value_type = T;
    using is_always_equal = std::true_type;

    element_allocator() noexcept = default;
    template <typename U>
    element_allocator(const element_allocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(detail::allocate_block(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { detail::free_block(p); }

    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <typename U>
    friend bool operator==(const element_allocator&, const element_allocator<U>&) noexcept {
        return true;
    }
};

template <typename T>
struct array2d {
    using storage_type = std::vector<T, element_allocator<T>>;

    std::size_t rows = 0;
    std::size_t cols = 0;
    storage_type storage;
    T* external = nullptr;

    array2d() = default;

    // Every element zero.
    array2d(std::size_t r, std::size_t c) : rows(r), cols(c), storage(checked_count(r, c), T()) {}

    array2d(std::size_t r, std::size_t c, T fill) : rows(r), cols(c), storage(checked_count(r, c), fill) {}

    array2d(const array2d&) = default;
    array2d& operator=(const array2d&) = default;

    array2d(array2d&& o) noexcept : rows(o.rows), cols(o.cols), storage(std::move(o.storage)), external(o.external) {
        o.storage.clear();
    }
    array2d& operator=(array2d&& o) noexcept {
        if (this != &o) {
            rows = o.rows;
            cols = o.cols;
            storage = std::move(o.storage);
            o.storage.clear();
            external = o.external;
        }
        return *this;
    }

    // The access rule: owned elements when there are any, else the outside block.
    const T* data() const noexcept { return storage.empty() ? external : storage.data(); }
    T* data() noexcept { return storage.empty() ? external : storage.data(); }
    std::size_t size() const noexcept { return rows * cols; }
    bool owns() const noexcept { return !storage.empty() || external == nullptr; }

    const T* row(std::size_t r) const noexcept { return data() + r * cols; }
    T* row(std::size_t r) noexcept { return data() + r * cols; }
    const T& operator()(std::size_t r, std::size_t c) const noexcept { return data()[r * cols + c]; }
    T& operator()(std::size_t r, std::size_t c) noexcept { return data()[r * cols + c]; }

    // A result of rows x cols elements that are not initialised: the caller
    // writes every element before anything reads one. The same size check and
    // failures as the constructors; no pass over the elements, so the pages of
    // a large block are first touched by whoever writes them (a parallel row
    // loop places each row's pages with the thread that computes it).
    static array2d uninitialized(std::size_t r, std::size_t c) {
        array2d a;
        a.storage = storage_type(checked_count(r, c));
        a.rows = r;
        a.cols = c;
        return a;
    }

    // A read-only view of rows x cols outside elements; nothing is copied or freed.
    static array2d view(const T* p, std::size_t r, std::size_t c) {
        array2d a;
        a.rows = r;
        a.cols = c;
        a.external = const_cast<T*>(p);
        return a;
    }

private:
    static std::size_t checked_count(std::size_t r, std::size_t c) {
        std::size_t n = 0;
        if (!checked_mul(r, c, n)) throw std::overflow_error("array2d: rows*cols overflows size_t");
        return n;
    }
};

template <typename T>
struct array3d {
    std::size_t d0 = 0;
    std::size_t d1 = 0;
    std::size_t d2 = 0;
    std::vector<T> storage;

    array3d() = default;

    array3d(std::size_t a, std::size_t b, std::size_t c) : d0(a), d1(b), d2(c), storage(checked_count(a, b, c)) {}

    array3d(const array3d&) = default;
    array3d& operator=(const array3d&) = default;

    array3d(array3d&& o) noexcept : d0(o.d0), d1(o.d1), d2(o.d2), storage(std::move(o.storage)) { o.storage.clear(); }
    array3d& operator=(array3d&& o) noexcept {
        if (this != &o) {
            d0 = o.d0;
            d1 = o.d1;
            d2 = o.d2;
            storage = std::move(o.storage);
            o.storage.clear();
        }
        return *this;
    }

    std::size_t size() const noexcept { return d0 * d1 * d2; }
    const T& operator()(std::size_t i, std::size_t j, std::size_t k) const noexcept {
        return storage[(i * d1 + j) * d2 + k];
    }
    T& operator()(std::size_t i, std::size_t j, std::size_t k) noexcept { return storage[(i * d1 + j) * d2 + k]; }

private:
    // Any extent 0 makes an empty array, whatever the product of the others.
    static std::size_t checked_count(std::size_t a, std::size_t b, std::size_t c) {
        if (a == 0 || b == 0 || c == 0) return 0;
        std::size_t ab = 0, abc = 0;
        if (!checked_mul(a, b, ab) || !checked_mul(ab, c, abc)) throw std::overflow_error("array3d overflow");
        return abc;
    }
};

}  // namespace tarvik
