// Results leave the core as numpy arrays that take over the container's heap
// buffer through a capsule: no element is copied on the way out.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <complex>
#include <cstdint>
#include <utility>
#include <vector>

#include "tarvik/array.hpp"

namespace tarvik::py {

namespace nb = nanobind;

// One deleter per holder type: freeing through the wrong type is undefined.
template <typename Holder>
void free_owned(void* p) noexcept {
    delete static_cast<Holder*>(p);
}
template <typename T>
void free_owned_vector(void* p) noexcept {
    free_owned<std::vector<T>>(p);
}
template <typename T>
void free_owned_array2d(void* p) noexcept {
    free_owned<array2d<T>>(p);
}
template <typename T>
void free_owned_array3d(void* p) noexcept {
    free_owned<array3d<T>>(p);
}

// A capsule that owns `holder`; if the capsule cannot be made, the holder is
// freed here instead of leaking.
template <typename Holder>
nb::capsule owning_capsule(Holder* holder, void (*deleter)(void*) noexcept) {
    try {
        return nb::capsule(holder, deleter);
    } catch (...) {
        delete holder;
        throw;
    }
}

// A result as a numpy array that owns it, exported here with the
// automatic-reference policy (which never copies an array that has an owner),
// so the caller gets a plain numpy object.
template <typename T>
nb::object to_numpy(std::vector<T>&& v) {
    auto* holder = new std::vector<T>(std::move(v));
    v.clear();
    // Even an empty result gets a real buffer, so numpy never sees a null pointer.
    if (holder->empty()) {
        try {
            holder->reserve(1);
        } catch (...) {
            delete holder;
            throw;
        }
    }
    nb::capsule owner = owning_capsule(holder, &free_owned_vector<T>);
    nb::ndarray<nb::numpy, T, nb::ndim<1>, nb::c_contig> arr(holder->data(), {holder->size()}, owner);
    return arr.cast(nb::rv_policy::automatic_reference);
}

template <typename T>
nb::object to_numpy(array2d<T>&& a) {
    auto* holder = new array2d<T>(std::move(a));
    try {
        // A borrowed view does not own what it shows: the capsule could not keep
        // the outside buffer alive, so such a result is copied into owned storage.
        if (holder->storage.empty() && holder->external && holder->size() != 0)
            holder->storage.assign(holder->external, holder->external + holder->size());
        holder->external = nullptr;
        if (holder->storage.empty()) holder->storage.reserve(1);
    } catch (...) {
        delete holder;
        throw;
    }
    nb::capsule owner = owning_capsule(holder, &free_owned_array2d<T>);
    nb::ndarray<nb::numpy, T, nb::ndim<2>, nb::c_contig> arr(holder->storage.data(), {holder->rows, holder->cols},
                                                             owner);
    return arr.cast(nb::rv_policy::automatic_reference);
}

template <typename T>
nb::object to_numpy(array3d<T>&& a) {
    auto* holder = new array3d<T>(std::move(a));
    if (holder->storage.empty()) {
        try {
            holder->storage.reserve(1);
        } catch (...) {
            delete holder;
            throw;
        }
    }
    nb::capsule owner = owning_capsule(holder, &free_owned_array3d<T>);
    nb::ndarray<nb::numpy, T, nb::ndim<3>, nb::c_contig> arr(holder->storage.data(),
                                                             {holder->d0, holder->d1, holder->d2}, owner);
    return arr.cast(nb::rv_policy::automatic_reference);
}

}  // namespace tarvik::py
