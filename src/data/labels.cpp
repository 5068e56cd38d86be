/*
 * Per-signal int8 labels with a name table. 0 is healthy, -1 unlabeled, and a positive value
 * indexes label_names; values below -1 read as "N/A". Name lookups ignore case. merge_labels maps
 * every input onto one shared name list and then compacts it. relabel resolves a whole mapping
 * first and then commits it through the same compaction plan, so a throw leaves the object
 * unchanged. Value sets and tables are 256-entry arrays indexed by value + 128.
 */
#include "tarvik/labels.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace tarvik {

namespace {

constexpr const char* healthy_name = "healthy";
constexpr const char* unlabeled_name = "unlabeled";
// Positive int8 values run from 1 to 127, which caps the named classes besides healthy at 127.
constexpr const char* too_many_classes =
    "Too many label classes: at most 127 classes besides healthy fit an int8 label.";

std::string lower(const std::string& s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Compares byte by byte through tolower, so only single-byte case differences are ignored.
bool iequals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// For example, 5 gives "label5". name_to_value accepts this form back for values 1 to 127 that
// appear in the labels.
std::string generated_name(long long v) { return "label" + std::to_string(v); }

// Presence of every int8 value, indexed by value + 128; iterating it visits the
// values in ascending (signed) order.
using value_set = std::array<bool, 256>;
// Translation of every int8 value, indexed by value + 128.
using value_table = std::array<std::int8_t, 256>;

// For example, -128 maps to slot 0, -1 to 127, 0 to 128 and 127 to 255.
constexpr std::size_t slot(std::int8_t v) { return static_cast<std::size_t>(v + 128); }
constexpr std::int8_t value_at(std::size_t i) { return static_cast<std::int8_t>(static_cast<int>(i) - 128); }

value_set present_values(const std::vector<std::int8_t>& labels) {
    value_set seen{};
    for (std::int8_t v : labels) seen[slot(v)] = true;
    return seen;
}

value_table identity_table() {
    value_table t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = value_at(i);
    return t;
}

// The compaction of the values in `seen` with the names `names`: built in full
// before anything is written, so the caller can commit it without failing.
struct clean_plan {
    value_table translation;
    std::vector<std::string> names;
};

// Walks the present values in ascending order. -1 and 0 keep their identity entries; every other
// value gets the next number from 1 up. For example, seen {-1,0,3,7} with names [healthy,a,b,c]
// maps 3 to 1 named "c" and 7 to 2 named "label7". A value below -1, such as -5, is also
// renumbered and named "label-5".
clean_plan plan_clean(const value_set& seen, const std::vector<std::string>& names) {
    clean_plan plan{identity_table(), {healthy_name}};
    int next = 1;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const std::int8_t v = value_at(i);
        if (!seen[i] || v == -1 || v == 0) continue;
        // A 128th class throws before the caller has written anything.
        if (next > 127) throw std::invalid_argument(too_many_classes);
        plan.translation[i] = static_cast<std::int8_t>(next++);
        if (v >= 0 && static_cast<std::size_t>(v) < names.size())
            plan.names.push_back(names[static_cast<std::size_t>(v)]);
        else
            plan.names.push_back(generated_name(v));
    }
    return plan;
}

// A label value given as a 64-bit integer; numbers that do not fit an int8 are
// rejected rather than narrowed onto another class.
std::int8_t checked_value(std::int64_t k) {
    if (k < INT8_MIN || k > INT8_MAX) throw std::invalid_argument("Label value out of range: " + std::to_string(k));
    return static_cast<std::int8_t>(k);
}

}  // namespace

// Empty labels throw. A first name that is not "healthy" in any case is replaced with the exact
// spelling, and a warning is printed. The remaining names are not checked here; verify_integrity
// checks them.
zeb_labels::zeb_labels(std::vector<std::int8_t> labels_in, std::vector<std::string> names_in)
    : labels(std::move(labels_in)), label_names(std::move(names_in)) {
    if (labels.empty()) throw std::invalid_argument("Labels array cannot be empty.");
    if (!label_names.empty() && lower(label_names.front()) != healthy_name) {
        std::printf(
            "Warning: label_names provided but label 0 name is not '%s'. Changing first label name "
            "to '%s'.\n",
            healthy_name, healthy_name);
        // Python writes to the same stream; keep the line in order with its output.
        std::fflush(stdout);
        label_names.front() = healthy_name;
    }
}

zeb_labels::zeb_labels(zeb_labels&& o) noexcept : labels(std::move(o.labels)), label_names(std::move(o.label_names)) {
    o.labels.clear();
    o.label_names.clear();
}

zeb_labels& zeb_labels::operator=(zeb_labels&& o) noexcept {
    if (this != &o) {
        labels = std::move(o.labels);
        label_names = std::move(o.label_names);
        o.labels.clear();
        o.label_names.clear();
    }
    return *this;
}

zeb_labels zeb_labels::create_unlabeled(std::size_t num_signals) {
    // Every signal is -1, and the name table holds only healthy.
    return zeb_labels(std::vector<std::int8_t>(num_signals, -1), {healthy_name});
}

// Requires at least two inputs. Each input gets its own table: 0 and -1 stay fixed, and every
// other value is looked up by its name, or its generated name, case-insensitively in the shared
// list. The first spelling seen wins, and new names are appended. For example, A [healthy,crack]
// and B [healthy,void,Crack] map B's 1 to 2 ("void") and B's 2 to 1 ("crack"). A positive value
// named "healthy" becomes 0.
zeb_labels zeb_labels::merge_labels(const std::vector<zeb_labels>& inputs) {
    if (inputs.size() < 2) throw std::invalid_argument("At least two ZEBLabels instances are required to merge.");

    std::vector<std::string> merged{healthy_name};
    std::vector<value_table> tables;
    tables.reserve(inputs.size());
    std::size_t total = 0;
    for (const zeb_labels& in : inputs) {
        value_table t = identity_table();
        t[slot(-1)] = -1;
        const value_set seen = present_values(in.labels);
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const std::int8_t v = value_at(i);
            if (!seen[i] || v == -1) continue;
            if (v == 0) {
                t[i] = 0;
                continue;
            }
            const std::string name = (v >= 0 && static_cast<std::size_t>(v) < in.label_names.size())
                                         ? in.label_names[static_cast<std::size_t>(v)]
                                         : generated_name(v);
            std::size_t k = 0;
            while (k < merged.size() && !iequals(merged[k], name)) ++k;
            if (k == merged.size()) {
                // 128 names already fill values 0 to 127, so there is no room for another.
                if (merged.size() > 127) throw std::invalid_argument(too_many_classes);
                merged.push_back(name);
            }
            t[i] = static_cast<std::int8_t>(k);
        }
        tables.push_back(t);
        total += in.labels.size();
    }

    std::vector<std::int8_t> out;
    out.reserve(total);
    for (std::size_t j = 0; j < inputs.size(); ++j)
        for (std::int8_t v : inputs[j].labels) out.push_back(tables[j][slot(v)]);

    zeb_labels result(std::move(out), std::move(merged));
    // Compacts the result so its values are dense again, and keeps only the names that are still
    // used.
    result.clean_labels();
    return result;
}

std::string zeb_labels::label_name(std::int64_t index) const {
    if (index < 0 || static_cast<std::uint64_t>(index) >= labels.size())
        throw std::out_of_range("label index out of range");
    return label_name_val(labels[static_cast<std::size_t>(index)]);
}

std::string zeb_labels::label_name_val(std::int8_t value) const {
    if (value == 0) return healthy_name;
    if (value == -1) return unlabeled_name;
    if (value < -1) return "N/A";
    // A positive value without an entry in label_names is named labelN.
    if (static_cast<std::size_t>(value) < label_names.size()) return label_names[static_cast<std::size_t>(value)];
    return generated_name(value);
}

// Returns -1 both for "unlabeled" and for a name that is not found. Callers that care, such as
// mask, to_binary and relabel, tell the two apart with iequals against "unlabeled".
std::int8_t zeb_labels::name_to_value(const std::string& name) const {
    if (name.empty()) return -1;
    const std::string key = lower(name);
    if (key == healthy_name) return 0;
    if (key == unlabeled_name) return -1;
    // Only the first 128 entries can name an int8 value.
    const std::size_t named = std::min<std::size_t>(label_names.size(), 128);
    // An entry matches at its index, so a name listed twice resolves to its first position.
    for (std::size_t i = 0; i < named; ++i)
        if (iequals(label_names[i], name)) return static_cast<std::int8_t>(i);
    // For example, "label7" resolves to 7 only if 7 appears in the labels. Because strtol skips
    // leading blanks, "label 7" resolves the same way.
    if (key.size() >= 5 && key.compare(0, 5, "label") == 0) {
        // Parsed like std::stoi (leading blanks and a sign allowed, trailing
        // bytes ignored), but a failure is simply "not registered".
        const char* begin = key.c_str() + 5;
        char* end = nullptr;
        errno = 0;
        const long k = std::strtol(begin, &end, 10);
        if (end == begin || errno == ERANGE || k < INT_MIN || k > INT_MAX) return -1;
        if (k >= 1 && k <= 127) {
            const auto v = static_cast<std::int8_t>(k);
            if (std::find(labels.begin(), labels.end(), v) != labels.end()) return v;
        }
        return -1;
    }
    return -1;
}

bool zeb_labels::has_name(const std::string& name) const {
    const std::string key = lower(name);
    // Generated labelN names are not reported as present here.
    if (key == healthy_name || key == unlabeled_name) return true;
    for (const std::string& entry : label_names)
        if (iequals(entry, name)) return true;
    return false;
}

bool zeb_labels::is_labeled() const {
    return std::any_of(labels.begin(), labels.end(), [](std::int8_t v) { return v != -1; });
}

std::int8_t zeb_labels::max_label() const {
    if (labels.empty()) throw std::invalid_argument("Labels array empty.");
    return *std::max_element(labels.begin(), labels.end());
}

// Counts the distinct values of 0 and above, so healthy is included and -1 is not. For example,
// {0,0,2,-1} gives 2.
std::size_t zeb_labels::num_classes() const {
    const value_set seen = present_values(labels);
    return static_cast<std::size_t>(std::count(seen.begin() + slot(0), seen.end(), true));
}

// Ascending order. -1 is left out, but values below -1 are kept.
std::vector<std::int8_t> zeb_labels::unique_labels() const {
    const value_set seen = present_values(labels);
    std::vector<std::int8_t> out;
    for (std::size_t i = 0; i < seen.size(); ++i)
        if (seen[i] && value_at(i) != -1) out.push_back(value_at(i));
    return out;
}

// Unlike the constructor, this check wants "healthy" in exactly that spelling and compares names
// for duplicates case-sensitively. The names must also reach the largest label.
void zeb_labels::verify_integrity() const {
    if (labels.empty()) throw std::invalid_argument("Labels array empty.");
    if (std::any_of(labels.begin(), labels.end(), [](std::int8_t v) { return v < -1; }))
        throw std::invalid_argument("Labels array contains invalid values (less than -1).");
    if (!label_names.empty()) {
        const std::int8_t m = max_label();
        if (m >= 0 && label_names.size() <= static_cast<std::size_t>(m))
            throw std::invalid_argument("Label names list does not cover all label indices.");
        if (label_names.front() != healthy_name)
            throw std::invalid_argument("First label name must be 'healthy' if label names are provided.");
        for (std::size_t i = 1; i < label_names.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (label_names[i] == label_names[j])
                    throw std::invalid_argument("Duplicate label name found: " + label_names[i]);
    }
}

namespace {

template <typename Pred>
std::vector<std::uint8_t> mask_where(const std::vector<std::int8_t>& labels, Pred pred) {
    std::vector<std::uint8_t> out(labels.size());
    // Each entry is 1 where the predicate holds and 0 elsewhere.
    for (std::size_t i = 0; i < labels.size(); ++i) out[i] = pred(labels[i]) ? 1 : 0;
    return out;
}

}  // namespace

std::vector<std::uint8_t> zeb_labels::healthy_mask() const {
    return mask_where(labels, [](std::int8_t v) { return v == 0; });
}

std::vector<std::uint8_t> zeb_labels::labeled_mask() const {
    return mask_where(labels, [](std::int8_t v) { return v != -1; });
}

std::vector<std::uint8_t> zeb_labels::unlabeled_mask() const {
    return mask_where(labels, [](std::int8_t v) { return v == -1; });
}

std::vector<std::uint8_t> zeb_labels::mask(std::int8_t value) const {
    return mask_where(labels, [value](std::int8_t v) { return v == value; });
}

std::vector<std::uint8_t> zeb_labels::mask(const std::string& name) const {
    const std::int8_t value = name_to_value(name);
    // A name that is not found gives an all-zero mask rather than the mask of -1.
    if (value == -1 && !iequals(name, unlabeled_name)) return std::vector<std::uint8_t>(labels.size(), 0);
    return mask(value);
}

// Unlabeled signals stay -1, the target becomes 1 and everything else 0. For example, {0,2,-1,2}
// with positive 2 gives {0,1,-1,1}. With an int8 positive of -1 the second assignment wins and
// unlabeled signals become 1. A name that is not found yields no positives.
std::vector<std::int8_t> zeb_labels::to_binary(const label_selector& positive) const {
    bool any = true;
    std::int8_t target = 0;
    if (const auto* v = std::get_if<std::int8_t>(&positive)) {
        target = *v;
    } else if (const auto* name = std::get_if<std::string>(&positive)) {
        target = name_to_value(*name);
        any = !(target == -1 && !iequals(*name, unlabeled_name));
    } else {
        throw std::invalid_argument("positive_label must be int or str.");
    }
    std::vector<std::int8_t> out(labels.size(), 0);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (labels[i] == -1) out[i] = -1;
        if (any && labels[i] == target) out[i] = 1;
    }
    return out;
}

std::map<std::string, std::size_t> zeb_labels::class_distribution() const {
    std::array<std::size_t, 256> counts{};
    for (std::int8_t v : labels) ++counts[slot(v)];
    std::map<std::string, std::size_t> out;
    // Ascending values: when two values share a name, the larger one's count stays.
    for (std::size_t i = 0; i < counts.size(); ++i)
        if (counts[i] != 0) out[label_name_val(value_at(i))] = counts[i];
    return out;
}

array2d<float> zeb_labels::to_one_hot() const {
    const std::size_t c = num_classes();
    // The width is num_classes, or at least 1. Value v sets column v only when v < width, so after
    // compaction each labeled row has exactly one 1, and unlabeled rows stay all zero.
    array2d<float> out(labels.size(), std::max<std::size_t>(c, 1), 0.0f);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::int8_t v = labels[i];
        if (v >= 0 && static_cast<std::size_t>(v) < c) out(i, static_cast<std::size_t>(v)) = 1.0f;
    }
    return out;
}

zeb_labels zeb_labels::copy() const { return zeb_labels(labels, label_names); }

zeb_labels zeb_labels::take(const std::vector<std::uint64_t>& indices) const {
    // Every index is checked before any copy. Repeats are allowed, and the full name table is
    // kept.
    if (indices.empty()) throw std::invalid_argument("Cannot take an empty index set.");
    for (std::uint64_t i : indices)
        if (i >= labels.size()) throw std::out_of_range("label index out of range");
    std::vector<std::int8_t> out;
    out.reserve(indices.size());
    for (std::uint64_t i : indices) out.push_back(labels[static_cast<std::size_t>(i)]);
    return zeb_labels(std::move(out), label_names);
}

zeb_labels zeb_labels::merge(const zeb_labels& other) const {
    std::vector<zeb_labels> both;
    both.reserve(2);
    // Both sides are copied into a list so that the two-way merge goes through merge_labels.
    both.push_back(*this);
    both.push_back(other);
    return merge_labels(both);
}

void zeb_labels::clean_labels() {
    const value_set seen = present_values(labels);
    // The plan is built in full, and may throw, before the labels or names are changed.
    clean_plan plan = plan_clean(seen, label_names);
    for (std::int8_t& v : labels) v = plan.translation[slot(v)];
    label_names = std::move(plan.names);
}

void zeb_labels::relabel(const label_mapping& mapping) {
    // Resolve every entry against the object as it is now.
    std::map<std::int8_t, std::int8_t> moves;
    std::map<std::int8_t, std::string> renames;
    // A key chooses the source value, by int or by name. An int target moves the source there. A
    // known name moves it there and takes the given spelling. "unlabeled" moves it to -1. A new
    // name renames the source in place.
    for (const auto& [key, target] : mapping) {
        std::int8_t s = 0;
        if (const auto* k = std::get_if<std::int64_t>(&key)) {
            s = checked_value(*k);
        } else if (const auto* name = std::get_if<std::string>(&key)) {
            s = name_to_value(*name);
            if (s == -1 && !iequals(*name, unlabeled_name)) throw std::out_of_range("Label name not found: " + *name);
        } else {
            throw std::invalid_argument("Mapping keys must be int or str.");
        }

        std::int8_t d = 0;
        if (const auto* k = std::get_if<std::int64_t>(&target)) {
            d = checked_value(*k);
        } else if (const auto* name = std::get_if<std::string>(&target)) {
            const std::int8_t e = name_to_value(*name);
            if (e != -1) {
                d = e;
                renames[e] = *name;
            } else if (iequals(*name, unlabeled_name)) {
                d = -1;
            } else {
                d = s;
                renames[s] = *name;
            }
        } else {
            throw std::invalid_argument("Mapping values must be int or str.");
        }
        // The map is keyed by source value, so a later entry for the same source replaces an
        // earlier one.
        if (s != d) moves[s] = d;
    }

    // Work out the complete result (moves, renames, compaction) before the
    // first write, so nothing changes when any step fails.
    value_table move_table = identity_table();
    // All moves read the original values, so {1:2, 2:1} swaps the two classes instead of merging
    // them.
    for (const auto& [s, d] : moves) move_table[slot(s)] = d;

    std::vector<std::string> names = label_names;
    for (const auto& [v, name] : renames)
        if (v >= 0 && static_cast<std::size_t>(v) < names.size()) names[static_cast<std::size_t>(v)] = name;

    // The values present after the moves decide the compaction. For example, labels {0,1,2} with
    // names [healthy,a,b] and mapping {"b":"a"} leave {0,1}, so the result is {0,1,1} with names
    // [healthy,a].
    const value_set before = present_values(labels);
    value_set after{};
    for (std::size_t i = 0; i < before.size(); ++i)
        if (before[i]) after[slot(move_table[i])] = true;
    clean_plan plan = plan_clean(after, names);

    // Each value goes through the move and then the compaction in a single pass.
    for (std::int8_t& v : labels) v = plan.translation[slot(move_table[slot(v)])];
    label_names = std::move(plan.names);
}

}  // namespace tarvik
