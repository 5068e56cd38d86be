#include "io/read_budget.hpp"

#include <utility>

#include "io/h5_error.hpp"

namespace tarvik {

read_budget::read_budget(std::uint64_t file_bytes)
    : file_bytes_(file_bytes), left_(wide_count{file_bytes} * max_inflation + budget_slack) {}

read_budget::read_budget(const H5::H5File& file) : read_budget(file.getFileSize()) {}

void read_budget::charge(wide_count bytes, const std::string& object) {
    if (bytes > left_) throw file_error(object + " is larger than the data the file holds");
    left_ -= bytes;
}

void read_budget::charge_verbatim(wide_count bytes, const std::string& object) {
    // bytes is at most 2^64 here or saturated: the product stays exact or saturates in turn.
    charge(bytes > (~wide_count{0}) / max_inflation ? ~wide_count{0} : bytes * max_inflation, object);
}

void read_budget::charge_values(std::uint64_t points, std::size_t value_bytes, const std::string& name) {
    charge(wide_count{points} * value_bytes, "'" + name + "' dataset");
}

read_budget::hold read_budget::charge_held(wide_count bytes, const std::string& object) {
    charge(bytes, object);
    return hold(this, bytes);
}

read_budget::hold::hold(hold&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
    other.budget_ = nullptr;
}

read_budget::hold& read_budget::hold::operator=(hold&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = other.bytes_;
    }
    return *this;
}

read_budget::hold::~hold() { release(); }

void read_budget::hold::release() noexcept {
    if (budget_ != nullptr) budget_->left_ += bytes_;
    budget_ = nullptr;
}

}  // namespace tarvik
