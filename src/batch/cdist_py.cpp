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
//
// The matrix itself is never held whole: the workers compute blocks of rows
// into a few reusable buffers while the calling thread, which alone may make
// Python objects, turns each finished block into list items in row order.
// Filling the list (and faulting in its pages) is then overlapped with the
// scoring instead of following it, and the call needs the list's memory
// plus a few blocks, not the list and a matrix of doubles beside it.
#include <algorithm>
#include <bit>
#include <memory>
#include <vector>

#include "algorithms/common.hpp"
#include "batch/batch_py.hpp"
#include "batch/choice_view_py.hpp"
#include "batch/float_cache_py.hpp"
#include "batch/query_profile.hpp"
#include "batch/scorer_table.hpp"
#include "cabi/number_lists_py.hpp"
#include "parallel/pool.hpp"
#include "py/allow_threads.hpp"
#include "py/args.hpp"
#include "py/filled_list.hpp"
#include "py/interrupt.hpp"
#include "py/result_size.hpp"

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


// Items of an iterable, in order, with their own references.
Result<std::vector<Ref>> drain(PyObject* iterable, py::Interrupt& interrupt) {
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
        if (items.size() % 1024 == 0) SV_CHECK(interrupt.poll());
    }
}

// The byte view of one item, after the processor. A processor that raises
// or a result without a byte view makes the item unusable; the error is
// dropped. The processor's result is kept in `held` for the life of the view.
Result<Item> prepare(PyObject* item, PyObject* processor, std::vector<Ref>& held) {
    PyObject* obj = item;
    if (processor != nullptr) {
        Result<Ref> res = py::call_one(processor, item);
        if (!res.ok()) {
            // KeyboardInterrupt (or SystemExit) met while the processor ran
            // ends the call; only the processor's own errors are dropped.
            if (py::stops_call(res.error())) return std::move(res).error();
            return Item{};
        }
        obj = res.value().get();
        held.push_back(std::move(res).value());
    }
    Item out;
    out.usable = choice_text(obj, out.text);
    return out;
}

void compute_row(ScorerType selector, const Item& q, const std::vector<Item>& choices,
                 const std::optional<double>& cutoff, double* row, parallel::Stop& stop) {
    parallel::Ticker tick(stop, 64);
    // One pair of long texts can take seconds: the scorers poll the call's
    // stop inside it.
    parallel::StopScope scope(stop);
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
                tick();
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
        tick();
        if (!choices[j].usable) {
            row[j] = 0.0;
            continue;
        }
        const auto r = score_text(*profile, selector, choices[j].text, cutoff, scratch);
        row[j] = r ? *r : 0.0;
    }
}

// Rows are computed in blocks of about this many cells (at least one row),
// a few blocks per worker in flight: the result list is the only thing of
// the matrix's size that ever exists.
inline constexpr size_t kBlockCells = size_t{1} << 16;
inline constexpr size_t kBlocksPerWorker = 4;


// The result list, filled in row-major order one block at a time by the
// calling thread (which holds the interpreter lock).
class ResultList {
public:
    static Result<ResultList> make(size_t cells, py::Interrupt& interrupt) {
#ifdef PYPY_VERSION
        SV_TRY(Ref list, cabi::pypy_reserved(cells, interrupt));
        return ResultList(std::move(list));
#else
        SV_TRY(py::FilledList list, py::FilledList::make(cells, interrupt));
        return ResultList(std::move(list));
#endif
    }
    py::Status put(size_t start, const double* v, size_t n) noexcept {
#ifdef PYPY_VERSION
        return cabi::pypy_append(list_.get(), start, v, n);
#else
        (void)start;  // blocks come in order
        for (size_t k = 0; k < n; ++k) {
            SV_TRY(PyObject * f, floats_->get(v[k]));
            list_.push(f);
        }
        return py::ok();
#endif
    }
    Ref take() noexcept {
#ifdef PYPY_VERSION
        return std::move(list_);
#else
        return list_.take();
#endif
    }

private:
#ifdef PYPY_VERSION
    explicit ResultList(Ref list) noexcept : list_(std::move(list)) {}
    Ref list_;
#else
    explicit ResultList(py::FilledList list) : list_(std::move(list)), floats_(std::make_unique<FloatCache>()) {}
    py::FilledList list_;
    std::unique_ptr<FloatCache> floats_;
#endif
};

Result<Ref> cdist(PyObject* queries_obj, PyObject* choices_obj, ScorerType selector, PyObject* processor,
                  std::optional<double> cutoff) {
    py::Interrupt interrupt;
    SV_TRY(std::vector<Ref> queries, drain(queries_obj, interrupt));
    SV_TRY(std::vector<Ref> choices, drain(choices_obj, interrupt));
    const size_t nq = queries.size(), nc = choices.size();
    // Shared float objects make a cell cost the list's pointer alone.
    SV_CHECK(py::check_result_size(nq, nc, py::kListCellBytes));
    const size_t cells = algorithms::checked_product(nq, nc);
    std::vector<Ref> held;
    std::vector<Item> q_items, c_items;
    q_items.reserve(nq);
    c_items.reserve(nc);
    for (const Ref& q : queries) {
        SV_TRY(Item item, prepare(q.get(), processor, held));
        q_items.push_back(item);
    }
    for (const Ref& c : choices) {
        SV_TRY(Item item, prepare(c.get(), processor, held));
        c_items.push_back(item);
        if (c_items.size() % 1024 == 0) SV_CHECK(interrupt.poll());
    }
    // A NaN cutoff rejects nothing.
    if (cutoff && std::isnan(*cutoff)) cutoff.reset();

    SV_TRY(ResultList list, ResultList::make(cells, interrupt));
    if (cells != 0) {
        // Below the pool's threshold the whole matrix is one block, made on
        // the calling thread; otherwise blocks of whole rows, enough of them
        // for every worker to take several.
        const size_t workers = parallel::num_threads();
        size_t rows_per_block = nq;
        if (cells >= kParallelCells)
            rows_per_block = std::clamp<size_t>(kBlockCells / nc, 1, std::max<size_t>(1, nq / (kBlocksPerWorker * workers)));
        const size_t blocks = (nq + rows_per_block - 1) / rows_per_block;
        const size_t block_cells = rows_per_block * nc;
        // Rows longer than a block get fewer slots, though never fewer than
        // one per worker and one for the list.
        const size_t window = std::min(
            blocks, std::clamp(kBlocksPerWorker * workers * kBlockCells / block_cells, workers + 1, kBlocksPerWorker * workers));
        std::vector<std::unique_ptr<double[]>> slots(window);
        for (auto& slot : slots) slot.reset(new double[block_cells]);
        std::optional<py::Error> failed;
        SV_CHECK(interrupt.run([&] {
            parallel::ordered_blocks(
                blocks, window, interrupt,
                [&](size_t b, size_t slot) {
                    const size_t end = std::min(nq, (b + 1) * rows_per_block);
                    double* out = slots[slot].get();
                    for (size_t i = b * rows_per_block; i < end; ++i, out += nc)
                        compute_row(selector, q_items[i], c_items, cutoff, out, interrupt);
                },
                [&](size_t b, size_t slot) {
                    const size_t first = b * rows_per_block, end = std::min(nq, first + rows_per_block);
                    // A signal found here is left to the stop: the call ends
                    // with the handler's own exception.
                    if (interrupt.stop().poll()) return false;
                    py::Status st = list.put(first * nc, slots[slot].get(), (end - first) * nc);
                    if (st.ok()) return true;
                    failed.emplace(std::move(st).error());
                    return false;
                },
                [&](auto&& wait) {
                    py::AllowThreads nogil(interrupt);
                    wait();
                });
        }));
        if (failed) return std::move(*failed);
    }
    SV_TRY(Ref rq, py::check(PyLong_FromSize_t(nq)));
    SV_TRY(Ref rc, py::check(PyLong_FromSize_t(nc)));
    SV_TRY(Ref out, py::check(PyTuple_New(3)));
    PyTuple_SET_ITEM(out.get(), 0, list.take().release());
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
