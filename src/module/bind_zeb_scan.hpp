// The ZEBScan binding, split the way the core splits the scan:
// bind_zeb_scan.cpp registers the class with its construction, properties,
// access, labels and files; bind_zeb_scan_analysis.cpp its images,
// transformations and spectral views.  bind_zeb_scan calls the groups of both
// in the class's fixed member order.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <utility>

#include "module/views.hpp"
#include "tarvik/scan.hpp"

namespace tarvik::py {

namespace nb = nanobind;

using scan_class = nb::class_<zeb_scan>;

// Members that may install a new signal matrix (and label vector) make their
// change inside these, so views taken earlier keep the block they show.
template <typename F>
void replacing_signals(zeb_scan& s, F&& change) {
    views::replacing<std::int8_t> data_guard(s.data.storage);
    std::forward<F>(change)();
    data_guard.commit();
}

template <typename F>
void replacing_signals_and_labels(zeb_scan& s, F&& change) {
    views::replacing<std::int8_t> data_guard(s.data.storage);
    views::replacing<std::int8_t> label_guard(s.labels.labels);
    std::forward<F>(change)();
    data_guard.commit();
    label_guard.commit();
}

// Member groups of bind_zeb_scan_analysis.cpp.
void def_scan_images(scan_class& cls);       // image, normalized_data
void def_scan_resampling(scan_class& cls);   // _downsample, _downsampled
void def_scan_orientation(scan_class& cls);  // _rotate(d), _mirror(ed)
void def_scan_selections(scan_class& cls);   // rectangle, time range, gate
void def_scan_spectra(scan_class& cls);      // _compute_stft, psd, power_spectrogram

}  // namespace tarvik::py
