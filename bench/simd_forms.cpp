// Every SIMD form of every kernel that has several, timed against the form
// below it on a (4096, 2048) float32 matrix of normal noise.
//
// Each call is forced to a form through the cap the tests use (simd.hpp); the
// forms of a kernel alternate within every round, and each form's time is the
// median over the rounds of one sample (enough back-to-back calls for about
// 20 ms). Before timing, every form must give the bits of the lowest. Rows at
// one thread and at the OpenMP runtime's thread count (OMP_NUM_THREADS, or
// every core the process may run on).
//
// Prints per kernel and form the median ms and the ratio to the form below
// (its time over this form's: above 1 this form is faster); with --json, one
// line of rows as bench/timing.py's row() makes them, the form below in the
// place of the peer, for bench/run_all.py (the rows of the whole team are
// named without their thread count, so that those of two core settings meet
// in one line of its markdown table).
//
// Built with the C++ tests (TARVIK_BUILD_TESTS=ON) as tarvik_simd_forms:
//   build/wheel/tarvik_simd_forms [--quick] [--rounds N] [--only TEXT] [--json]
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "signal/savgol_interior.hpp"
#include "signal/simd.hpp"
#include "signal/window_sums.hpp"
#include "tarvik/preprocessing.hpp"

using tarvik::array2d;
using tarvik::detail::simd;

namespace {

struct kernel {
    std::string op;
    simd top;  // its highest form
    std::function<array2d<float>(const array2d<float>&)> run;
};

struct options {
    int rounds = 7;
    std::string only;
    bool json = false;
};

options parse(int argc, char** argv) {
    options o;
    bool rounds_given = false, quick = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            quick = true;
        } else if (a == "--json") {
            o.json = true;
        } else if ((a == "--rounds" || a == "--only") && i + 1 < argc) {
            if (a == "--only") {
                o.only = argv[++i];
            } else {
                o.rounds = std::atoi(argv[++i]);
                rounds_given = true;
            }
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--rounds N] [--only TEXT] [--json]\n", argv[0]);
            std::exit(2);
        }
    }
    if (!rounds_given && quick) o.rounds = 3;
    if (o.rounds < 1) o.rounds = 1;
    return o;
}

using seconds = std::chrono::duration<double>;

// Seconds per call of `number` calls in a row, the form capped at f.
double sample(const kernel& k, simd f, const array2d<float>& x, int number) {
    const tarvik::detail::simd_cap_guard cap(f);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < number; ++i) {
        const array2d<float> y = k.run(x);
        asm volatile("" : : "r"(y.data()) : "memory");  // the result counts as used
    }
    return seconds(std::chrono::steady_clock::now() - t0).count() / number;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t h = v.size() / 2;
    return v.size() % 2 != 0 ? v[h] : (v[h - 1] + v[h]) / 2;
}

struct result {
    std::string op;
    std::vector<simd> forms;
    std::vector<double> ms;
};

// The forms of k this CPU runs, timed in alternating rounds.
result measure(const kernel& k, const array2d<float>& x, int rounds) {
    result res{k.op, {}, {}};
    for (simd f : tarvik::detail::simd_forms)
        if (f <= k.top && tarvik::detail::simd_supported(f)) res.forms.push_back(f);
    const array2d<float> base = [&] {
        const tarvik::detail::simd_cap_guard cap(simd::sse2);
        return k.run(x);
    }();
    std::vector<int> number;
    for (simd f : res.forms) {
        const tarvik::detail::simd_cap_guard cap(f);
        const array2d<float> y = k.run(x);
        if (std::memcmp(y.data(), base.data(), y.size() * sizeof(float)) != 0) {
            std::fprintf(stderr, "%s: the %s form gives other bits than the sse2 form\n", k.op.c_str(),
                         tarvik::detail::simd_name(f));
            std::exit(1);
        }
        number.push_back(std::max(1, static_cast<int>(0.02 / sample(k, f, x, 1))));
    }
    std::vector<std::vector<double>> times(res.forms.size());
    for (int r = 0; r < rounds; ++r)
        for (std::size_t i = 0; i < res.forms.size(); ++i) times[i].push_back(sample(k, res.forms[i], x, number[i]));
    for (const auto& t : times) res.ms.push_back(median(t) * 1e3);
    return res;
}

std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const options opt = parse(argc, argv);
    constexpr std::size_t rows = 4096, cols = 2048;
    array2d<float> x(rows, cols);
    std::mt19937 gen(0);
    std::normal_distribution<float> noise;
    for (float& v : x.storage) v = noise(gen);
    const std::string shape = std::to_string(rows) + "x" + std::to_string(cols);

    using tarvik::detail::savgol_top_form;
    using tarvik::detail::window_top_form;
    const std::vector<kernel> kernels = {
        {"moving_average 5", window_top_form, [](const array2d<float>& m) { return tarvik::moving_average(m, 5); }},
        {"moving_average 51", window_top_form, [](const array2d<float>& m) { return tarvik::moving_average(m, 51); }},
        {"savgol 11/3", savgol_top_form, [](const array2d<float>& m) { return tarvik::savgol(m, 11, 3); }},
        {"savgol 31/3", savgol_top_form, [](const array2d<float>& m) { return tarvik::savgol(m, 31, 3); }},
    };

    const int team = omp_get_max_threads();
    std::vector<int> thread_counts = {1};
    if (team > 1) thread_counts.push_back(team);
    std::string json = "[";
    if (!opt.json) std::printf("SIMD forms, float32 %s, medians of %d alternating rounds\n", shape.c_str(), opt.rounds);
    if (!opt.json) std::printf("%-20s %-8s %-7s %9s %14s\n", "kernel", "threads", "form", "ms", "ratio to below");
    for (int threads : thread_counts) {
        omp_set_num_threads(threads);
        const std::string setting = threads == 1 ? "1 thread" : std::to_string(threads) + " threads";
        for (const kernel& k : kernels) {
            if (!opt.only.empty() && k.op.find(opt.only) == std::string::npos) continue;
            const result res = measure(k, x, opt.rounds);
            for (std::size_t i = 0; i < res.forms.size(); ++i) {
                const char* name = tarvik::detail::simd_name(res.forms[i]);
                if (!opt.json) {
                    char ratio[32] = "-";
                    if (i > 0) std::snprintf(ratio, sizeof ratio, "%.2f", res.ms[i - 1] / res.ms[i]);
                    std::printf("%-20s %-8s %-7s %9.2f %14s\n", k.op.c_str(), setting.c_str(), name, res.ms[i], ratio);
                    continue;
                }
                if (i == 0) continue;  // the lowest form is the peer of the next
                const std::string op = "form " + k.op + " " + name + " vs " +
                                       tarvik::detail::simd_name(res.forms[i - 1]) + (threads == 1 ? ", 1 thread" : "");
                char cells[256];
                std::snprintf(cells, sizeof cells,
                              "\"shape\": \"%s\", \"unit\": \"ms\", \"tarvik\": %.6g, \"peer\": %.6g, "
                              "\"warm\": null, \"target\": 1.0, \"floor\": null}",
                              shape.c_str(), res.ms[i], res.ms[i - 1]);
                json += std::string(json.size() > 1 ? ", " : "") + "{\"op\": \"" + escaped(op) + "\", " + cells;
            }
        }
    }
    if (opt.json) std::printf("%s]\n", json.c_str());
    return 0;
}
