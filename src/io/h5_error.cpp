/*
 * Turns HDF5 error state and errno values into message text. innermost_h5_error reads the deepest
 * description on HDF5's error stack, and rethrow_h5_error adds it to an H5::Exception's detail.
 * Both rethrow_h5_error forms rethrow the exception being handled, so they may only be called
 * inside a catch block.
 */
#include "io/h5_error.hpp"

#include <cstring>

namespace tarvik {

std::string innermost_h5_error() {
    std::string found;
    // The upward walk starts at the innermost error, so n == 0 is the deepest; an assignment that
    // throws leaves found as it was.
    const auto visit = [](unsigned n, const H5E_error2_t* e, void* data) noexcept -> herr_t {
        if (n == 0 && e != nullptr && e->desc != nullptr) {
            try {
                *static_cast<std::string*>(data) = e->desc;
            } catch (...) {}
        }
        return 0;
    };
    if (H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, visit, &found) < 0) return {};
    return found;
}

bool h5_chunk_not_written() {
    const std::string cause = innermost_h5_error();
    return cause == "chunk storage is not allocated" || cause == "chunk address isn't defined";
}

void rethrow_h5_error(const std::string& prefix) {
    try {
        throw;
    } catch (const H5::Exception& e) {
        std::string detail = e.getDetailMsg();
        if (detail.empty()) detail = e.getFuncName();
        const std::string cause = innermost_h5_error();
        if (!cause.empty() && cause != detail) detail += ": " + cause;
        throw std::runtime_error(prefix + ": " + detail);
    } catch (const file_error& e) {
        throw std::runtime_error(prefix + ": " + e.what());
    }
}

std::string h5_prefix(const char* op, const std::filesystem::path& path) {
    return std::string(op) + "(" + path.string() + ")";
}

void rethrow_h5_error(const std::string& prefix, const std::string& file_failure) {
    try {
        throw;
    } catch (const H5::Exception&) {
        // Only an H5::Exception gives way to a non-empty file_failure; anything else goes to the
        // one-argument form, which rethrows what it does not wrap.
        if (!file_failure.empty()) throw std::runtime_error(prefix + ": " + file_failure);
    } catch (...) {}
    rethrow_h5_error(prefix);
}

namespace {

// strerror_r comes in two forms: the GNU one returns the text (which may not
// be buf), the POSIX one fills buf and returns 0.
[[maybe_unused]] const char* strerror_text(const char* text, const char*) { return text; }
[[maybe_unused]] const char* strerror_text(int rc, const char* buf) { return rc == 0 ? buf : "Unknown error"; }

}  // namespace

std::string system_reason(int err) {
    char buf[256] = {};
    return strerror_text(strerror_r(err, buf, sizeof buf), buf);
}

// A zero errno names the call instead, for example "fsync failed".
std::string failure_reason(int err, const char* call) {
    return err != 0 ? system_reason(err) : std::string(call) + " failed";
}

}  // namespace tarvik
