// The general road of the extract functions: any call no other road takes (a
// processor, a scorer object of the caller's own, any kind of query and
// choice). The choices are read through their iterator and each is scored by
// the full scorer, as the Python scorer function scores it, on the calling
// thread with the lock held; the scorers run Python code of the caller's
// (processors, scorer objects, `__index__`, finalisers).
//
// So it must never use an item it does not hold: every item comes with the
// iterator's reference, kept by the entry that returns it or dropped at
// once, and it never goes back to the container by index.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "batch/extract/entries_py.hpp"
#include "batch/extract/roads_py.hpp"
#include "batch/scorer_table.hpp"
#include "batch/topk.hpp"
#include "py/args.hpp"
#include "scorers/scorers_py.hpp"

namespace process::extract {
namespace {

using py::Ref;
using py::Result;

Result<double> call_scorer_object(const Request& r, PyObject* item) noexcept {
    SV_TRY(Ref kwargs, py::check(PyDict_New()));
    if (r.processor != nullptr && PyDict_SetItemString(kwargs.get(), "processor", r.processor) < 0)
        return py::Error::fetch();
    if (r.cutoff) {
        SV_TRY(Ref c, py::check(PyFloat_FromDouble(*r.cutoff)));
        if (PyDict_SetItemString(kwargs.get(), "score_cutoff", c.get()) < 0) return py::Error::fetch();
    }
    PyObject* const args[] = {r.query, item};
    SV_TRY(Ref res, py::call(r.scorer_obj, args, 2, kwargs.get()));
    return py::to_f64(res.get());
}

}  // namespace

Result<Ref> general_road(const Request& r) {
    SV_TRY(Ref it, py::check(PyObject_GetIter(r.choices)));
    const fuzz::Step step = r.selector == ScorerType::Custom ? nullptr : scorer_row(r.selector).step;
    Entries entries;
    uint64_t index = 0;
    for (;; ++index) {
        PyObject* raw = PyIter_Next(it.get());
        if (raw == nullptr) {
            if (PyErr_Occurred()) return py::Error::fetch();
            break;
        }
        Ref item = Ref::steal(raw);
        // Built-in scorers run no Python code, so no handler would run
        // between items without this.
        if (index % 64 == 63) SV_CHECK(r.interrupt->poll());
        double score = 0.0;
        if (step != nullptr) {
            SV_TRY(score, fuzz::run_scorer(step, r.query, item.get(), r.processor, r.cutoff));
        } else if (r.scorer_obj != nullptr) {
            SV_TRY(score, call_scorer_object(r, item.get()));
        }
        // A NaN cutoff rejects nothing; a NaN score fails any other cutoff.
        if (r.cutoff && !std::isnan(*r.cutoff) && !(score >= *r.cutoff)) continue;
        entries.add_owned(score, index, item.release());
    }
    // Stable, greater-than only: equal scores keep their visiting order. NaN
    // scores (from a scorer object) go to the back, so that the comparison
    // the sort sees is a strict weak order. Entries are in visiting order,
    // so the score and then the position order them as a stable sort does,
    // and only the first `limit` need sorting.
    auto& v = entries.v;
    auto end = std::stable_partition(v.begin(), v.end(), [](const Entry& e) { return !std::isnan(e.score); });
    const auto first = [](const Entry& a, const Entry& b) {
        return ranks_before({a.score, a.index}, {b.score, b.index});
    };
    if (r.limit < static_cast<uint64_t>(end - v.begin())) {
        std::partial_sort(v.begin(), v.begin() + static_cast<ptrdiff_t>(r.limit), end, first);
    } else {
        std::sort(v.begin(), end, first);
    }
    return to_result(v, r.limit, *r.interrupt);
}

}  // namespace process::extract
