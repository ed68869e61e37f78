// The entries a road keeps, each holding its own reference to its choice, and
// the result list made from them: a road hands its caller only objects it
// holds, never positions to read again.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "py/error.hpp"
#include "py/interrupt.hpp"
#include "py/python.hpp"
#include "py/ref.hpp"
#ifdef PYPY_VERSION
#include <optional>

#include "cabi/number_lists_py.hpp"
#endif

namespace process::extract {

// A result entry holding its own reference to the choice.
struct Entry {
    double score;
    uint64_t index;
    PyObject* obj;
};

class Entries {
public:
    Entries() = default;
    Entries(const Entries&) = delete;
    Entries& operator=(const Entries&) = delete;
    ~Entries() { clear(); }
    void clear() noexcept {
        // Moved out first: a finaliser run by a release must not see (or
        // re-release) entries still in the vector.
        std::vector<Entry> old;
        old.swap(v);
        for (Entry& e : old) Py_XDECREF(e.obj);
    }
    // Appends with a new reference to obj.
    void add(double score, uint64_t index, PyObject* obj) {
        v.push_back({score, index, obj});
        Py_INCREF(obj);
    }
    // Appends taking over the reference the caller owns.
    void add_owned(double score, uint64_t index, PyObject* obj) {
        try {
            v.push_back({score, index, obj});
        } catch (...) {
            Py_DECREF(obj);
            throw;
        }
    }
    std::vector<Entry> v;
};

// The first min(limit, size) entries as a list of (choice, score, index).
py::Result<py::Ref> to_result(const std::vector<Entry>& v, uint64_t limit, py::Interrupt& interrupt) noexcept;

#ifdef PYPY_VERSION
// The result list of a search over a packed list, from its best entries.
template <class Best>
py::Result<std::optional<py::Ref>> packed_answer(const cabi::PackedTexts& packed, const Best& best) {
    std::vector<double> scores(best.size());
    std::vector<uint64_t> indices(best.size());
    for (size_t i = 0; i < best.size(); ++i) {
        scores[i] = best[i].score;
        indices[i] = best[i].index;
    }
    SV_TRY(py::Ref list, cabi::pypy_packed_result(packed, scores.data(), indices.data(), best.size()));
    return std::optional<py::Ref>(std::move(list));
}
#endif

}  // namespace process::extract
