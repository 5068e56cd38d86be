#include "module/views.hpp"

#include <unordered_map>

namespace tarvik::py::views::detail {

struct anchor {
    PyObject* owner = nullptr;    // strong reference
    const void* base = nullptr;   // listed under this buffer while it is a member's
    std::shared_ptr<void> block;  // the retired buffer, once the member replaced it
};

namespace {

// Live anchors by the first element of the member buffer they show.  Touched
// only with the interpreter lock held (wrappers and capsule destructors).
std::unordered_multimap<const void*, anchor*>& registry() {
    static std::unordered_multimap<const void*, anchor*> r;
    return r;
}

void unlist(anchor* a) {
    auto [lo, hi] = registry().equal_range(a->base);
    for (auto it = lo; it != hi; ++it)
        if (it->second == a) {
            registry().erase(it);
            return;
        }
}

void free_anchor(void* p) noexcept {
    auto* a = static_cast<anchor*>(p);
    if (!a->block) unlist(a);
    Py_XDECREF(a->owner);
    delete a;
}

}  // namespace

std::vector<anchor*> anchors_of(const void* base) {
    std::vector<anchor*> out;
    auto [lo, hi] = registry().equal_range(base);
    for (auto it = lo; it != hi; ++it) out.push_back(it->second);
    return out;
}

void adopt(const void* base, std::shared_ptr<void> block) {
    auto [lo, hi] = registry().equal_range(base);
    for (auto it = lo; it != hi; ++it) it->second->block = block;
    registry().erase(base);
}

void restore(const std::vector<anchor*>& anchors, const void* base) {
    for (anchor* a : anchors) {
        a->block.reset();
        registry().emplace(base, a);
    }
}

nb::capsule make_anchor(nb::handle owner, const void* base) {
    auto* a = new anchor{};
    a->base = base;
    try {
        registry().emplace(base, a);
    } catch (...) {
        delete a;
        throw;
    }
    a->owner = Py_NewRef(owner.ptr());
    return nb::capsule(a, &free_anchor);
}

}  // namespace tarvik::py::views::detail
