#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "signal/simd.hpp"

using tarvik::detail::simd;
using tarvik::detail::simd_cap_guard;
using tarvik::detail::simd_form;
using tarvik::detail::simd_supported;
using tarvik::detail::simd_top;

namespace {

// The highest form this CPU runs.
simd best() {
    simd top = simd::sse2;
    for (simd f : tarvik::detail::simd_forms)
        if (simd_supported(f)) top = f;
    return top;
}

}  // namespace

// What the kernel says it may run, against what the kernel of the operating
// system says the CPU has (and has enabled): a form missed here would never
// run in the tests either.
TEST(Simd, SupportedFormsAreThoseTheSystemReports) {
#if TARVIK_SIMD_X86 && defined(__linux__)
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, flags;
    while (std::getline(cpuinfo, line))
        if (line.rfind("flags", 0) == 0) {
            flags = line.substr(line.find(':') + 1) + " ";
            break;
        }
    if (flags.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
    EXPECT_TRUE(simd_supported(simd::sse2));
    EXPECT_EQ(simd_supported(simd::avx2), flags.find(" avx2 ") != std::string::npos);
    std::cout << "forms this CPU runs: sse2" << (simd_supported(simd::avx2) ? " avx2" : "") << "\n";
#else
    GTEST_SKIP() << "only on x86-64 Linux";
#endif
}

// A call takes the highest form that its kernel has, the CPU runs and the cap
// allows; a guard lowers the cap for its lifetime only, nested guards included.
TEST(Simd, EachCallTakesTheHighestFormBelowTheCap) {
    const simd top = best();
    const auto below = [](simd a, simd b) { return a < b ? a : b; };
    for (simd highest : tarvik::detail::simd_forms) EXPECT_EQ(simd_form(highest), below(highest, top));
    for (simd cap : tarvik::detail::simd_forms) {
        SCOPED_TRACE(tarvik::detail::simd_name(cap));
        const simd_cap_guard guard(cap);
        for (simd highest : tarvik::detail::simd_forms) EXPECT_EQ(simd_form(highest), below(below(highest, cap), top));
        {
            const simd_cap_guard lower(simd::sse2);
            EXPECT_EQ(simd_form(simd_top), simd::sse2);
        }
        EXPECT_EQ(simd_form(simd_top), below(cap, top));
    }
    EXPECT_EQ(simd_form(simd_top), top);
}
