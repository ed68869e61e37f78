// cdist: every query against every choice with one built-in scorer, as one
// flat row-major matrix.
//
// Queries and choices are drained into lists first and each item is
// prepared once under the interpreter lock (processor, byte view); the
// prepared items (and every processor result) stay referenced until the
// matrix is complete, so the rows, computed with the lock released and in
// parallel from 1,000 cells on, read only buffers of objects the call holds.
// Items that are neither byte strings nor texts (or texts with a lone
// surrogate) give 0.0 cells, never errors.
#include <bit>
#include <memory>
#include <vector>

#include "algorithms/common.hpp"
#include "batch/batch_py.hpp"
#include "batch/choice_view_py.hpp"
#include "batch/query_profile.hpp"
#include "batch/scorer_table.hpp"
#include "parallel/pool.hpp"
#include "py/allow_threads.hpp"
#include "py/args.hpp"

namespace process {
namespace {

using py::Ref;
using py::Result;

// At least this many cells go to the pool.
inline constexpr uint64_t kParallelCells = 1000;

struct Item {
    bool usable = false;
    Text text;
};

// Float objects for the cells. A matrix holds few distinct scores (a ratio
// is one of a few fractions of the pair's lengths), and handing out one
// object per distinct value again costs a reference count instead of an
// allocation per cell; floats are immutable, so sharing them is invisible.
class FloatCache {
public:
    FloatCache() = default;
    FloatCache(const FloatCache&) = delete;
    FloatCache& operator=(const FloatCache&) = delete;
    ~FloatCache() {
        for (PyObject* o : objs_) Py_XDECREF(o);
    }
    // A new reference to a float of value v.
    Result<PyObject*> get(double v) noexcept {
        const uint64_t bits = std::bit_cast<uint64_t>(v);
        const size_t slot = static_cast<size_t>((bits * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
        PyObject*& o = objs_[slot];
        if (o == nullptr || keys_[slot] != bits) {
            PyObject* f = PyFloat_FromDouble(v);
            if (f == nullptr) return py::Error::fetch();
            Py_XDECREF(o);
            o = f;
            keys_[slot] = bits;
        }
        Py_INCREF(o);
        return o;
    }

private:
    static constexpr unsigned kBits = 12;
    uint64_t keys_[size_t{1} << kBits] = {};
    PyObject* objs_[size_t{1} << kBits] = {};
};

// Items of an iterable, in order, with their own references.
Result<std::vector<Ref>> drain(PyObject* iterable) {
    SV_TRY(Ref it, py::check(PyObject_GetIter(iterable)));
    std::vector<Ref> items;
    for (;;) {
        PyObject* raw = PyIter_Next(it.get());
        if (raw == nullptr) {
            if (PyErr_Occurred()) return py::Error::fetch();
            return items;
        }
        Ref item = Ref::steal(raw);
        items.push_back(std::move(item));
    }
}

// The byte view of one item, after the processor. A processor that raises
// or a result without a byte view makes the item unusable; the error is
// dropped. The processor's result is kept in `held` for the life of the view.
Item prepare(PyObject* item, PyObject* processor, std::vector<Ref>& held) {
    PyObject* obj = item;
    if (processor != nullptr) {
        PyObject* res = PyObject_CallOneArg(processor, item);
        if (res == nullptr) {
            PyErr_Clear();
            return {};
        }
        held.push_back(Ref::steal(res));
        obj = res;
    }
    Item out;
    out.usable = choice_text(obj, out.text);
    return out;
}

void compute_row(ScorerType selector, const Item& q, const std::vector<Item>& choices,
                 const std::optional<double>& cutoff, double* row) {
    const size_t n = choices.size();
    if (!q.usable) {
        std::fill(row, row + n, 0.0);
        return;
    }
    const auto profile = std::make_unique<QueryProfile>(q.text, selector);
    ScoreScratch scratch;
    if (profile->pm_ready && (selector == ScorerType::Ratio || selector == ScorerType::QRatio)) {
        std::fill(row, row + n, 0.0);
        const double t = cutoff ? *cutoff : 0.0;
        ratio_run(
            *profile, selector == ScorerType::QRatio, 0, n,
            [&](size_t j, std::span<const uint8_t>& c) {
                const Item& it = choices[j];
                if (!it.usable) return false;
                if (lanes_can_read(*profile, it.text)) {
                    c = it.text.bytes();
                    return true;
                }
                // Wider texts are scored one at a time, beside the lanes.
                if (const auto r = score_text(*profile, selector, it.text, cutoff, scratch)) row[j] = *r;
                return false;
            },
            [&] { return t; }, [&](size_t j, double score) { row[j] = score; });
        return;
    }
    for (size_t j = 0; j < n; ++j) {
        if (!choices[j].usable) {
            row[j] = 0.0;
            continue;
        }
        const auto r = score_text(*profile, selector, choices[j].text, cutoff, scratch);
        row[j] = r ? *r : 0.0;
    }
}

Result<Ref> cdist(PyObject* queries_obj, PyObject* choices_obj, ScorerType selector, PyObject* processor,
                  std::optional<double> cutoff) {
    SV_TRY(std::vector<Ref> queries, drain(queries_obj));
    SV_TRY(std::vector<Ref> choices, drain(choices_obj));
    const size_t nq = queries.size(), nc = choices.size();
    const size_t cells = algorithms::checked_product(nq, nc);
    std::vector<Ref> held;
    std::vector<Item> q_items, c_items;
    q_items.reserve(nq);
    c_items.reserve(nc);
    for (const Ref& q : queries) q_items.push_back(prepare(q.get(), processor, held));
    for (const Ref& c : choices) c_items.push_back(prepare(c.get(), processor, held));
    // A NaN cutoff rejects nothing.
    if (cutoff && std::isnan(*cutoff)) cutoff.reset();

    std::vector<double> matrix(cells);
    {
        py::AllowThreads nogil;
        auto rows = [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) compute_row(selector, q_items[i], c_items, cutoff, matrix.data() + i * nc);
        };
        if (cells < kParallelCells) rows(0, nq);
        else parallel::for_range(nq, 1, 0, rows);
    }

    SV_TRY(Ref list, py::check(PyList_New(static_cast<Py_ssize_t>(cells))));
    FloatCache floats;
    for (size_t i = 0; i < cells; ++i) {
        SV_TRY(PyObject * v, floats.get(matrix[i]));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
    }
    SV_TRY(Ref rq, py::check(PyLong_FromSize_t(nq)));
    SV_TRY(Ref rc, py::check(PyLong_FromSize_t(nc)));
    SV_TRY(Ref out, py::check(PyTuple_New(3)));
    PyTuple_SET_ITEM(out.get(), 0, list.release());
    PyTuple_SET_ITEM(out.get(), 1, rq.release());
    PyTuple_SET_ITEM(out.get(), 2, rc.release());
    return out;
}

constexpr std::array<py::Param, 6> cdist_params{{{"queries"},
                                                 {"choices"},
                                                 {"scorer_name"},
                                                 {"_scorer_obj"},
                                                 {"processor", py::positional_or_keyword, true},
                                                 {"score_cutoff", py::positional_or_keyword, true}}};

PyObject* cdist_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::entry([&]() -> Result<Ref> {
        py::Args<6> a;
        SV_CHECK(py::bind_fast("cdist", cdist_params, 4, args, nargs, kwnames, a));
        // cdist never calls a scorer object: a name must select a built-in.
        SV_TRY(ScorerType selector, read_scorer_name(a[2], false));
        // Held for the call (and otherwise ignored).
        Ref scorer_obj = Ref::borrow(a[3]);
        Ref processor = Ref::borrow(a.given(4) ? a[4] : nullptr);
        SV_TRY(std::optional<double> cutoff, py::optional_arg("score_cutoff", a[5], py::to_f64));
        return cdist(a[0], a[1], selector, processor.get(), cutoff);
    });
}

}  // namespace

PyMethodDef cdist_def = py::fastcall_def(
    "cdist", cdist_entry,
    "cdist(queries, choices, scorer_name, _scorer_obj, processor=None, score_cutoff=None)\n--\n\n"
    "Computes the full N x M score matrix between two lists of strings.\n"
    "Returns it flat in row-major order (queries by choices), with N and M.\n"
    "Works in parallel over query rows, so it scales with the processor cores.");

}  // namespace process
