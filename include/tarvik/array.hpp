// Dense row-major containers shared by the whole core.
//
// array2d can also be a read-only view of outside elements (`external`), so the
// numeric routines read numpy input in place; array3d always owns its elements.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tarvik {

template <typename T>
struct array2d {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<T> storage;
    T* external = nullptr;

    array2d() = default;

    array2d(std::size_t r, std::size_t c) : rows(r), cols(c), storage(checked_count(r, c)) {}

    array2d(std::size_t r, std::size_t c, T fill)
        : rows(r), cols(c), storage(checked_count(r, c), fill) {}

    array2d(const array2d&) = default;
    array2d& operator=(const array2d&) = default;

    array2d(array2d&& o) noexcept
        : rows(o.rows), cols(o.cols), storage(std::move(o.storage)), external(o.external) {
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
        if (r != 0) {
            unsigned __int128 n = static_cast<unsigned __int128>(r) * c;
            if (n > std::numeric_limits<std::size_t>::max())
                throw std::overflow_error("array2d: rows*cols overflows size_t");
        }
        return r * c;
    }
};

template <typename T>
struct array3d {
    std::size_t d0 = 0;
    std::size_t d1 = 0;
    std::size_t d2 = 0;
    std::vector<T> storage;

    array3d() = default;

    array3d(std::size_t a, std::size_t b, std::size_t c)
        : d0(a), d1(b), d2(c), storage(checked_count(a, b, c)) {}

    array3d(const array3d&) = default;
    array3d& operator=(const array3d&) = default;

    array3d(array3d&& o) noexcept
        : d0(o.d0), d1(o.d1), d2(o.d2), storage(std::move(o.storage)) {
        o.storage.clear();
    }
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
    T& operator()(std::size_t i, std::size_t j, std::size_t k) noexcept {
        return storage[(i * d1 + j) * d2 + k];
    }

private:
    static std::size_t checked_count(std::size_t a, std::size_t b, std::size_t c) {
        if (a != 0 && b != 0 && c != 0) {
            std::size_t ab = 0, abc = 0;
            if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc))
                throw std::overflow_error("array3d overflow");
        }
        return a * b * c;
    }
};

}  // namespace tarvik
