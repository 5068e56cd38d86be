// Overflow-checked integer arithmetic: the one way the library adds, subtracts
// and multiplies sizes, counts and stored values that may not fit.
//
// checked_add, checked_sub and checked_mul take two values of one integer type
// (mixed types do not compile: a caller converts, and says so) and compute the
// exact sum, difference or product. When it fits in the type they store it in
// `out` and return true; otherwise they return false and leave `out` as it
// was, so a caller may preset the value it falls back to.
#pragma once

#include <type_traits>

namespace tarvik {

// Every integer type but bool, the 128-bit ones included.
template <typename T>
concept checked_integer = (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_same_v<T, __int128> ||
                          std::is_same_v<T, unsigned __int128>;

// The unsigned ones (std::is_signed_v is false for __int128 in strict modes).
template <typename T>
concept checked_unsigned = checked_integer<T> && !std::is_signed_v<T> && !std::is_same_v<T, __int128>;

template <checked_integer T>
[[nodiscard]] constexpr bool checked_add(T a, T b, T& out) noexcept {
    T r{};
    if (__builtin_add_overflow(a, b, &r)) return false;
    out = r;
    return true;
}

template <checked_integer T>
[[nodiscard]] constexpr bool checked_sub(T a, T b, T& out) noexcept {
    T r{};
    if (__builtin_sub_overflow(a, b, &r)) return false;
    out = r;
    return true;
}

template <checked_integer T>
[[nodiscard]] constexpr bool checked_mul(T a, T b, T& out) noexcept {
    T r{};
    if (__builtin_mul_overflow(a, b, &r)) return false;
    out = r;
    return true;
}

// a * b of an unsigned type, or the type's largest value when the product does
// not fit: for counts that are only compared with a bound afterwards.
template <checked_unsigned T>
[[nodiscard]] constexpr T saturating_mul(T a, T b) noexcept {
    T r{};
    return checked_mul(a, b, r) ? r : static_cast<T>(~T{0});
}

// A byte count of what a file declares. The file checks compare products of
// untrusted 64-bit extents and element sizes (a chunk's size is the product of
// up to 33 of them) with multiples of the stored size: saturated in 64 bits,
// two different counts above 2^64 would compare equal. In 128 bits the product
// of two 64-bit values, and a stored size times a small ratio plus a slack, are
// exact, and only a chunk size beyond 2^128 saturates (saturating_mul).
using wide_count = unsigned __int128;

}  // namespace tarvik
