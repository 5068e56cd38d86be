// Zero-copy numpy views of member buffers, and how they survive a buffer
// replacement.
//
// A view's base is an anchor capsule that holds a strong reference to the
// Python object owning the buffer (so the object outlives the view) and is
// listed in a registry keyed by the buffer's first element.  A member that is
// about to replace a buffer (for example a transformation installing a new
// signal matrix, or an assignment of new labels) opens a `replacing` guard on
// it first.  When views of that buffer are alive, the guard hands the original
// heap block to their anchors (they adopt it and keep showing the old
// contents) and leaves the member with a copy to work from; when the member
// fails, the guard puts the original block back.  Without live views the guard
// costs one lookup.  Views made after a replacement show the new buffer.
//
// Every view of a member buffer in this module is made here.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace tarvik::py::views {

namespace nb = nanobind;

namespace detail {

struct anchor;

// The anchors that show a buffer starting at `base`.
std::vector<anchor*> anchors_of(const void* base);
// Hand a retired block to the anchors of `base` and unlist them.
void adopt(const void* base, std::shared_ptr<void> block);
// Undo adopt: list the anchors under `base` again and drop their block.
void restore(const std::vector<anchor*>& anchors, const void* base);
// A capsule owning a new anchor for a view of the buffer at `base`.
nb::capsule make_anchor(nb::handle owner, const void* base);

}  // namespace detail

// A writable view of `shape` elements starting at `first` inside the buffer
// whose first element is `base`; `owner` is kept alive while the view lives.
template <typename T>
nb::object view(nb::handle owner, const void* base, T* first, std::initializer_list<std::size_t> shape) {
    std::size_t count = 1;
    for (std::size_t s : shape) count *= s;
    // numpy needs a pointer even for an empty array; nothing is read through it.
    alignas(16) static unsigned char no_elements[16];
    if (count == 0 || first == nullptr) {
        nb::ndarray<nb::numpy, T> arr(reinterpret_cast<T*>(no_elements), shape, owner);
        return arr.cast(nb::rv_policy::reference);
    }
    nb::capsule anchor = detail::make_anchor(owner, base);
    nb::ndarray<nb::numpy, T> arr(first, shape, anchor);
    return arr.cast(nb::rv_policy::reference);
}

// Guard for a member vector (of any allocator) that the wrapped call may
// replace or reassign.
template <typename T>
class replacing {
public:
    template <typename Alloc>
    explicit replacing(std::vector<T, Alloc>& member) {
        if (member.empty()) return;
        base_ = member.data();
        anchors_ = detail::anchors_of(base_);
        if (anchors_.empty()) return;
        auto old = std::make_shared<std::vector<T, Alloc>>(member);  // copy for the member to work from
        old->swap(member);                                           // the original block goes to the views
        member_ = &member;
        retired_ = old;
        swap_back_ = [](void* m, void* r) noexcept {
            static_cast<std::vector<T, Alloc>*>(r)->swap(*static_cast<std::vector<T, Alloc>*>(m));
        };
        detail::adopt(base_, std::move(old));
    }
    replacing(const replacing&) = delete;
    replacing& operator=(const replacing&) = delete;
    // The member succeeded: the views keep the retired block for good.
    void commit() noexcept { committed_ = true; }
    ~replacing() {
        if (committed_ || !retired_) return;
        // The member failed before changing anything: give it back its block.
        swap_back_(member_, retired_.get());
        detail::restore(anchors_, base_);
    }

private:
    void* member_ = nullptr;
    const void* base_ = nullptr;
    std::vector<detail::anchor*> anchors_;
    std::shared_ptr<void> retired_;
    void (*swap_back_)(void*, void*) noexcept = nullptr;
    bool committed_ = false;
};

}  // namespace tarvik::py::views
