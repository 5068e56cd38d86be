#include "io/read_budget.hpp"

#include "io/h5_error.hpp"

namespace tarvik {

read_budget::read_budget(std::uint64_t file_bytes) : left_(wide_count{file_bytes} * max_inflation + budget_slack) {}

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

}  // namespace tarvik
