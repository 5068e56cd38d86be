// The one place where HDF5 failures and system errors become messages, and
// the one owner of raw HDF5 identifiers.
#pragma once

#include <H5Cpp.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace tarvik {

// What a file operation refuses in a file, or fails to do with it, naming the
// object and what is wrong ("'data' dataset is missing"). The operation's error
// wrapper (run_h5, replace_file) turns it into std::runtime_error(prefix + ": "
// + what), so that the message names the file as well.
class file_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Called while an exception is being handled: an HDF5 exception (which is no
// std::exception and could not be translated further up) becomes
// std::runtime_error(prefix + ": " + detail), the detail being HDF5's detail
// message or, when that is empty, its function name; a file_error becomes
// std::runtime_error(prefix + ": " + what). Any other exception is rethrown
// unchanged. Calling it with no exception in flight terminates.
[[noreturn]] void rethrow_h5_error(const std::string& prefix);

// The same for the failure of a write whose file failed (a full disk):
// file_failure says which step of the file failed, in the system's words
// ("cannot write the file: No space left on device"), "" when none did. HDF5
// only reports that a call failed, so an HDF5 exception becomes
// std::runtime_error(prefix + ": " + file_failure) when the file failed;
// everything else is handled as above.
[[noreturn]] void rethrow_h5_error(const std::string& prefix, const std::string& file_failure);

// "op(path)", the prefix of every wrapped error of one file operation.
std::string h5_prefix(const char* op, const std::filesystem::path& path);

// Runs f and rewraps the HDF5 exceptions and file_errors it throws with the
// prefix.
template <typename F>
decltype(auto) run_h5(const std::string& prefix, F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (const H5::Exception&) {
        rethrow_h5_error(prefix);
    } catch (const file_error&) {
        rethrow_h5_error(prefix);
    }
}

// HDF5's automatic printing of its error stack (to stderr, on every failed
// call) off on the calling thread while the guard lives, for calls whose
// failure is expected and becomes a message of its own. The stack still holds
// the failure, for innermost_h5_error.
class quiet_h5_errors {
public:
    quiet_h5_errors() {
        H5Eget_auto2(H5E_DEFAULT, &func_, &data_);
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }
    ~quiet_h5_errors() { H5Eset_auto2(H5E_DEFAULT, func_, data_); }
    quiet_h5_errors(const quiet_h5_errors&) = delete;
    quiet_h5_errors& operator=(const quiet_h5_errors&) = delete;

private:
    H5E_auto2_t func_ = nullptr;
    void* data_ = nullptr;
};

// Runs f, whose HDF5 failure is expected, quietly: an HDF5 exception it throws
// becomes file_error(refusal()), refusal being called while the failure is
// still on HDF5's error stack. Everything else passes unchanged.
template <typename F, typename Refusal>
decltype(auto) expect_h5_failure(F&& f, Refusal&& refusal) {
    const quiet_h5_errors quiet;
    try {
        return std::forward<F>(f)();
    } catch (const H5::Exception&) {
        throw file_error(std::forward<Refusal>(refusal)());
    }
}

// The description of the innermost entry of HDF5's error stack: where the
// failure was found, which says more than the name of the call that failed
// ("truncated file: eof = ..." under "H5Fopen failed"). Read while the stack
// still holds the failure, before any other HDF5 call clears it; empty when
// it holds nothing.
std::string innermost_h5_error();

// Whether the failure on HDF5's error stack is a chunk lookup
// (H5Dget_chunk_storage_size) of a chunk that was never written, which is no
// error: HDF5 (1.10 and 1.14) says so in one of two words, the second when the
// unwritten chunk is in its chunk cache (the dataset is open elsewhere in the
// process and HDF5 read it there). Read as innermost_h5_error.
bool h5_chunk_not_written();

// The system's text for an errno value ("No space left on device"), safe to
// call on any thread.
std::string system_reason(int err);

// The reason of a failed call that does its own I/O: the system's, when it set
// errno (a full disk), else the call's name and "failed".
std::string failure_reason(int err, const char* call);

// One reference to a raw HDF5 identifier (a file, group, property list...),
// dropped when the guard goes: the object closes with its last reference. The
// C++ objects of HDF5 take a reference of their own when made from an
// identifier, so a guard can hand its identifier to one and still go.
class h5_id {
public:
    h5_id() noexcept = default;
    explicit h5_id(hid_t id) noexcept : id_(id) {}
    h5_id(h5_id&& other) noexcept : id_(other.release()) {}
    h5_id& operator=(h5_id&& other) noexcept {
        if (this != &other) {
            reset();
            id_ = other.release();
        }
        return *this;
    }
    h5_id(const h5_id&) = delete;
    h5_id& operator=(const h5_id&) = delete;
    ~h5_id() { reset(); }

    hid_t get() const noexcept { return id_; }
    explicit operator bool() const noexcept { return id_ >= 0; }

    // Gives the reference up to the caller, who drops it (H5Fclose, say).
    hid_t release() noexcept { return std::exchange(id_, H5I_INVALID_HID); }

    void reset() noexcept {
        if (id_ >= 0) H5Idec_ref(id_);
        id_ = H5I_INVALID_HID;
    }

private:
    hid_t id_ = H5I_INVALID_HID;
};

}  // namespace tarvik
