// Per-signal class labels and the names of the label values.
//
// -1 is "unlabeled" (never an entry of label_names), 0 is "healthy", a value k
// from 1 to 127 is named by label_names[k] or else "label" followed by k.
// Names are matched case-insensitively (byte-wise tolower) everywhere except in
// verify_integrity.  No operation changes the number of labels of an object,
// and the in-place operations write into the existing label storage, so the
// storage stays where it is for the object's lifetime (Python views rely on it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "tarvik/array.hpp"

namespace tarvik {

// A label given by its value or by its name (alternatives in this order).
using label_selector = std::variant<std::int8_t, std::string>;
// A label value or a label name (alternatives in this order).
using label_key = std::variant<std::int64_t, std::string>;
// Ordered like std::variant: integer keys first (ascending), then names byte-wise.
using label_mapping = std::map<label_key, label_key>;

struct zeb_labels {
    std::vector<std::int8_t> labels;
    std::vector<std::string> label_names;

    zeb_labels() = default;
    // Throws std::invalid_argument "Labels array cannot be empty."; a first name
    // other than "healthy" (case-insensitively) is replaced, with a warning on stdout.
    zeb_labels(std::vector<std::int8_t> labels, std::vector<std::string> label_names);
    zeb_labels(const zeb_labels&) = default;
    zeb_labels& operator=(const zeb_labels&) = default;
    zeb_labels(zeb_labels&& o) noexcept;
    zeb_labels& operator=(zeb_labels&& o) noexcept;
    ~zeb_labels() = default;

    static zeb_labels create_unlabeled(std::size_t num_signals);
    static zeb_labels merge_labels(const std::vector<zeb_labels>& inputs);

    // Names and lookups.
    std::string label_name(std::int64_t index) const;
    std::string label_name_val(std::int8_t value) const;
    std::int8_t name_to_value(const std::string& name) const;
    bool has_name(const std::string& name) const;

    // Counts.
    bool is_labeled() const;
    std::int8_t max_label() const;
    std::size_t num_classes() const;
    std::vector<std::int8_t> unique_labels() const;
    void verify_integrity() const;

    // Masks and encodings: one element (row) per label.
    std::vector<std::uint8_t> healthy_mask() const;
    std::vector<std::uint8_t> labeled_mask() const;
    std::vector<std::uint8_t> unlabeled_mask() const;
    std::vector<std::uint8_t> mask(std::int8_t value) const;
    std::vector<std::uint8_t> mask(const std::string& name) const;
    std::vector<std::int8_t> to_binary(const label_selector& positive) const;
    std::map<std::string, std::size_t> class_distribution() const;
    array2d<float> to_one_hot() const;

    // New objects.
    zeb_labels copy() const;
    zeb_labels take(const std::vector<std::uint64_t>& indices) const;
    zeb_labels merge(const zeb_labels& other) const;

    // In place; both write into the existing label storage and change nothing
    // when they throw.
    void clean_labels();
    void relabel(const label_mapping& mapping);
};

}  // namespace tarvik
