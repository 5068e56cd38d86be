// The vector forms of the core's kernels, and which one a call takes.
//
// A kernel with several forms writes one function per instruction set and
// lets each call take the highest form that this CPU runs and that the kernel
// has: the moving average (window_sums.hpp) and the Savitzky-Golay interior
// (savgol_interior.hpp) have an SSE2 and an AVX2 form each, and no kernel an
// AVX-512 form, as the moving average's was no faster than its AVX2 form. All
// other vector code of the core is written for the x86-64 baseline, SSE2, and
// pocketfft's vector width is fixed when the core is compiled: one form each.
//
// Every form of a kernel makes the same operations lane by lane, with no
// multiply-add fused (the build passes -ffp-contract=off), so all forms give
// the same bits and the choice never shows in a result. Tests and benchmarks
// check that by forcing each form in turn under a simd_cap_guard, which caps
// the form every call takes; nothing else sets the cap.
#pragma once

#include <atomic>
#include <cstdint>

// Whether the forms above the baseline are compiled: on x86-64 with a compiler
// that gives functions their own target (GCC, Clang) and says what the CPU
// runs (__builtin_cpu_supports). Elsewhere every kernel has its baseline form
// alone.
#if defined(__x86_64__) && defined(__GNUC__)
#define TARVIK_SIMD_X86 1
#else
#define TARVIK_SIMD_X86 0
#endif

namespace tarvik::detail {

// The vectors the kernels compute in (GCC and Clang vector extensions): on
// x86-64 those of 16 bytes fill an SSE2 register, those of 32 an AVX2 one
// (used in the avx2 forms only), float2 half an SSE2 register.
using float2 = float __attribute__((vector_size(8)));
using float4 = float __attribute__((vector_size(16)));
using int4 = std::int32_t __attribute__((vector_size(16)));
using double2 = double __attribute__((vector_size(16)));
using double4 = double __attribute__((vector_size(32)));

// The forms, lowest first. sse2 is the baseline form: SSE2 on x86-64, the
// compiler's generic vector code elsewhere.
enum class simd { sse2, avx2 };

inline constexpr simd simd_forms[] = {simd::sse2, simd::avx2};
inline constexpr simd simd_top = simd::avx2;

inline const char* simd_name(simd f) noexcept {
    switch (f) {
        case simd::avx2:
            return "avx2";
        case simd::sse2:
            break;
    }
    return "sse2";
}

// Whether this CPU, and the operating system (which must save the wider
// registers), can run form f.
inline bool simd_supported(simd f) noexcept {
#if TARVIK_SIMD_X86
    switch (f) {
        case simd::avx2:
            return __builtin_cpu_supports("avx2");
        case simd::sse2:
            break;
    }
    return true;
#else
    return f == simd::sse2;
#endif
}

// The highest form any call may take: simd_top but under a simd_cap_guard.
inline std::atomic<simd> simd_cap{simd_top};

// The form a call of a kernel whose highest form is `highest` takes: the
// highest one at or below both `highest` and the cap that this CPU runs. A
// kernel asks once per call, before its rows fork, and its rows all take it.
inline simd simd_form(simd highest) noexcept {
    const simd cap = simd_cap.load(std::memory_order_relaxed);
    simd f = cap < highest ? cap : highest;
    while (f != simd::sse2 && !simd_supported(f)) f = static_cast<simd>(static_cast<int>(f) - 1);
    return f;
}

// For tests and benchmarks only: while it lives, calls take no form above
// `cap`. Guards nest; each restores the cap it found.
class simd_cap_guard {
public:
    explicit simd_cap_guard(simd cap) noexcept : saved_(simd_cap.exchange(cap)) {}
    ~simd_cap_guard() { simd_cap.store(saved_); }
    simd_cap_guard(const simd_cap_guard&) = delete;
    simd_cap_guard& operator=(const simd_cap_guard&) = delete;

private:
    simd saved_;
};

}  // namespace tarvik::detail
