// The byte fast road's lists of more than 31 choices, searched by the list
// search (list_search_py.hpp).
//
// Three roads, by how long the list's scoring takes (its length times the
// scorer's rough cost per choice):
//  - short (caller_list): the calling thread runs the search alone with the
//    lock held, reading the list in place (pinned if the call runs on to its
//    first check); the hand-off to the pool would cost more than it saves;
//  - up to a few milliseconds on the pool (held_list): the pool scores the
//    list in place while the calling thread keeps the lock and runs no
//    Python code, so that nothing can change the list or free an item
//    meanwhile, and no reference is taken (taking and dropping them cost
//    several times the scoring of a million short texts). A call still
//    running when the pass's own bound ends it (a few long texts, or a busy
//    machine) goes on the longer road for the pieces it has not done;
//  - longer (pool_list, released_list): the lock is released for the
//    scoring, and a table of the choices with a reference to each keeps them
//    alive, so that another thread changing the list meanwhile can neither
//    change the result nor free a choice in use.
// Taking and dropping those references one by one on the calling thread
// was most of the call, and contended with the workers' reads of the same
// cache lines (a short text keeps its bytes beside its count). Where the
// interpreter allows it, the workers take and drop them instead, with
// atomic updates, while the calling thread holds the lock and waits: no
// Python code can run, so the pool's updates are the only ones. A drop
// that would free the object is left to the calling thread.
//
// Each list road must never read a borrowed item after a check that can run
// Python code: the calling thread's road reads the list pinned, the held
// list polls a stop that runs none, the released list reads only items of
// its own table. It must never go back to the list by index once Python code
// may have run: the entries it returns hold their own references, taken
// while the items it read are still those in the list.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "batch/choice_view_py.hpp"
#include "batch/extract/entries_py.hpp"
#include "batch/extract/held_refs_py.hpp"
#include "batch/extract/list_search_py.hpp"
#include "batch/extract/roads_py.hpp"
#include "batch/scorer_table.hpp"
#include "parallel/pool.hpp"
#include "parallel/stop.hpp"
#include "py/allow_threads.hpp"
#include "utils/huge_pages.hpp"

namespace process::extract {
namespace {

struct Slot {
    Text text;
    PyObject* obj = nullptr;  // own reference; nullptr: nothing to score at this position
};

// One slot per list position, each holding its choice.
class ChoiceTable {
public:
    ChoiceTable() = default;
    ChoiceTable(const ChoiceTable&) = delete;
    ChoiceTable& operator=(const ChoiceTable&) = delete;
    ~ChoiceTable() { release(); }

    // Under the lock. Without `done`, every position; with it, those of the
    // pieces (of `grain` positions) it does not mark, the rest left empty.
    void fill(PyObject* list, const std::vector<uint8_t>* done = nullptr, size_t grain = 1) {
        const auto n = static_cast<size_t>(PyList_GET_SIZE(list));
        // Calls run(b', e') for each run of [b, e) to be taken.
        auto runs = [&](size_t b, size_t e, auto run) {
            if (done == nullptr) return run(b, e);
            for (size_t k = b / grain; k * grain < e; ++k)
                if (!(*done)[k]) run(std::max(b, k * grain), std::min(e, (k + 1) * grain));
        };
        // 32 bytes a choice: millions of choices are tens of megabytes of
        // fresh memory, whose faults took this thread a few hundred
        // milliseconds, with no poll between them, before any scoring.
        v.reserve(n);
        if (const utils::HugeRange range = utils::ask_for_huge_pages(v.data(), n * sizeof(Slot));
            range.end != range.begin)
            utils::fault_in_on_pool(range);
        v.assign(n, Slot{});
        if (!use_pool()) {
            runs(0, n, [&](size_t b, size_t e) {
                for (size_t i = b; i < e; ++i) {
                    if (i + kAhead < e) prefetch_object(PyList_GET_ITEM(list, i + kAhead), true);
                    take(i, PyList_GET_ITEM(list, i));
                }
            });
            return;
        }
#ifdef SV_POOL_REFCOUNTS
        // A text not yet in its canonical form needs the interpreter to get
        // there: left to this thread.
        std::mutex m;
        std::vector<size_t> later;
        parallel::for_range(n, kRefGrain, 0, [&](size_t pb, size_t pe) {
            runs(pb, pe, [&](size_t b, size_t e) {
                for (size_t i = b; i < e; ++i) {
                    if (i + kAhead < e) prefetch_object(PyList_GET_ITEM(list, i + kAhead), true);
                    PyObject* obj = PyList_GET_ITEM(list, i);
                    if (PyUnicode_Check(obj) && !PyUnicode_IS_READY(obj)) {
                        std::lock_guard<std::mutex> g(m);
                        later.push_back(i);
                        continue;
                    }
                    Text c;
                    if (!choice_text(obj, c)) continue;
                    pool_incref(obj);
                    v[i] = {c, obj};
                }
            });
        });
        for (size_t i : later) take(i, PyList_GET_ITEM(list, i));
#endif
    }
    // Under the lock, after fill: position i taken too (if not yet).
    void add(PyObject* list, size_t i) {
        if (v[i].obj == nullptr) take(i, PyList_GET_ITEM(list, i));
    }

    // Under the lock; on every path.
    void release() noexcept {
        std::vector<Slot> old;
        old.swap(v);
#ifdef SV_POOL_REFCOUNTS
        if (use_pool()) {
            std::mutex m;
            std::vector<PyObject*> last;
            try {
                parallel::for_range(old.size(), kRefGrain, 0, [&](size_t b, size_t e) {
                    for (size_t i = b; i < e; ++i) {
                        if (i + kAhead < e && old[i + kAhead].obj != nullptr) prefetch_object(old[i + kAhead].obj, true);
                        PyObject* obj = std::exchange(old[i].obj, nullptr);
                        if (obj == nullptr || pool_decref_unless_last(obj)) continue;
                        std::lock_guard<std::mutex> g(m);
                        try {
                            last.push_back(obj);
                        } catch (...) {
                            old[i].obj = obj;  // dropped below, one by one
                        }
                    }
                });
            } catch (...) {
            }
            for (PyObject* obj : last) Py_DECREF(obj);
        }
#endif
        for (size_t i = 0; i < old.size(); ++i) {
            if (i + kAhead < old.size() && old[i + kAhead].obj != nullptr) prefetch_object(old[i + kAhead].obj, true);
            if (old[i].obj != nullptr) Py_DECREF(old[i].obj);
        }
    }
    std::vector<Slot> v;

private:
    static constexpr size_t kRefGrain = 8192;
    static bool use_pool() noexcept {
#ifdef SV_POOL_REFCOUNTS
        return parallel::num_threads() > 1;
#else
        return false;
#endif
    }
    void take(size_t i, PyObject* obj) {
        Text c;
        if (!choice_text(obj, c)) return;
        Py_INCREF(obj);
        v[i] = {c, obj};
    }
};

}  // namespace

// On the calling thread alone, with the lock held: the search of the pool's
// roads over the list in place, lanes included. For short lists.
void caller_list(const Request& r, const QueryProfile& profile, Entries& out) {
    ListInPlace items(*r.interrupt, r.choices);
    const size_t n = items.size();
    ListSearch search(r, profile);
    search.piece(0, n, *r.interrupt, [&](size_t j, Text& t) {
        if (j + kAhead < n) prefetch_object(items[j + kAhead]);
        return choice_text(items[j], t);
    });
    search.finish([&](size_t j) { return items[j]; }, out, *r.interrupt);
}

namespace {

// Scores the positions that pieces found to need the interpreter (a text
// not yet in its canonical form), on the calling thread.
void score_later(ListSearch& search, const std::vector<size_t>& later, const std::function<PyObject*(size_t)>& obj_at) {
    if (later.empty()) return;
    BestK heap(search.r.limit);
    ScoreScratch scratch;
    for (size_t j : later) {
        Text t;
        PyObject* obj = obj_at(j);
        if (obj == nullptr || !choice_text(obj, t)) continue;
        if (const auto sc = score_text(search.profile, search.r.selector, t, search.threshold.load(), scratch))
            heap.offer({*sc, j});
    }
    search.add(heap.entries());
}

// The list scored on the pool with the lock released, each choice held by a
// reference of the call's own. `done` marks the pieces (of search.grain()
// positions) that an in-place pass of `search` has scored already.
void released_list(const Request& r, ListSearch& search, Entries& out, const std::vector<uint8_t>* done = nullptr,
                   const std::vector<size_t>& later = {}) {
    ChoiceTable table;
    if (done == nullptr) {
        table.fill(r.choices);
    } else {
        // The pieces already scored are read no more: only the choices of
        // their entries, and those left to this thread, are held.
        table.fill(r.choices, done, search.grain());
        for (const Scored& s : search.merged) table.add(r.choices, static_cast<size_t>(s.index));
        for (size_t j : later) table.add(r.choices, j);
    }
    const auto& items = table.v;
    {
        py::AllowThreads nogil(*r.interrupt);
        parallel::Stop& stop = *r.interrupt;
        auto piece = [&](size_t b, size_t e) {
            search.piece(b, e, stop, [&](size_t j, Text& t) {
                if (j + kAhead < e) __builtin_prefetch(items[j + kAhead].text.data);
                t = items[j].text;
                return items[j].obj != nullptr;
            });
        };
        const size_t n = items.size(), grain = search.grain();
        if (done == nullptr) {
            parallel::for_range(n, grain, 0, stop, piece);
        } else {
            std::vector<size_t> todo;
            for (size_t k = 0; k * grain < n; ++k)
                if (!(*done)[k]) todo.push_back(k * grain);
            parallel::for_range(todo.size(), 1, 0, stop, [&](size_t tb, size_t te) {
                for (size_t t = tb; t < te; ++t) piece(todo[t], std::min(n, todo[t] + grain));
            });
        }
    }
    score_later(search, later, [&](size_t j) { return items[j].obj; });
    search.finish([&](size_t j) { return items[j].obj; }, out, *r.interrupt);
}

}  // namespace

void pool_list(const Request& r, const QueryProfile& profile, Entries& out) {
    ListSearch search(r, profile);
    released_list(r, search, out);
}

namespace {

// The longest the pool's in-place pass keeps the lock. Its stop runs no
// Python code, so no signal handler runs meanwhile: this bounds how late
// Ctrl-C is seen (the pieces left are then scored with the lock released,
// checking as every loop does) and how long other threads wait for the
// lock, as a call of the interpreter's own on a large list keeps it.
// Calls sent there score for a few milliseconds when the pool has the
// machine; a busy machine stretches them several times over, and going the
// longer road then (a reference taken and dropped for each choice left)
// cost more than the rest of the scoring.
constexpr std::chrono::milliseconds kHoldAtMost{100};

// The in-place pass's progress, for its stop's check.
struct HeldPass {
    explicit HeldPass(size_t n) noexcept : n(n) {}
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    const size_t n;
    std::atomic<size_t> scored{0};  // positions of the pieces done

    // Ends the pass once it has kept the lock for kHoldAtMost, and sooner
    // when at its pace so far it would take more than twice that (or has
    // done no piece yet: a few long texts, say): such a call is long
    // whichever road it takes, and is better off checking as it goes.
    static bool over(void* self) noexcept {
        const auto* me = static_cast<const HeldPass*>(self);
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - me->start;
        if (spent >= kHoldAtMost) return true;
        const size_t scored = me->scored.load(std::memory_order_relaxed);
        if (scored == 0) return true;
        const double whole = spent.count() * static_cast<double>(me->n) / static_cast<double>(scored);
        return whole > 2.0 * std::chrono::duration<double>(kHoldAtMost).count();
    }
};

}  // namespace

// The pool scores the list as it stands, reading its items in place, while
// the calling thread keeps the lock: no reference needs taking as long as
// no Python code runs, so the loop polls a stop of its own that runs none
// (HeldPass). For calls whose scoring is short, so that the lock is not
// kept from other threads for long; one still running when that stop ends
// it (long texts, say) goes on with the lock released and references taken
// to the choices of the pieces it has not done (a piece cut short is done
// again) and of the entries it has kept.
void held_list(const Request& r, const QueryProfile& profile, Entries& out) {
    PyObject* list = r.choices;
    const auto n = static_cast<size_t>(PyList_GET_SIZE(list));
    ListSearch search(r, profile);
    const size_t grain = search.grain();
    std::vector<uint8_t> done(n / grain + 1, 0);
    std::mutex m;
    std::vector<size_t> later;
    HeldPass pass(n);
    parallel::Stop in_place(&HeldPass::over, &pass);
    try {
        // Pieces start at multiples of the grain.
        parallel::for_range(n, grain, 0, in_place, [&](size_t b, size_t e) {
            search.piece(b, e, in_place, [&](size_t j, Text& t) {
                if (j + kAhead < e) prefetch_object(PyList_GET_ITEM(list, j + kAhead));
                PyObject* obj = PyList_GET_ITEM(list, j);
                if (PyUnicode_Check(obj) && !PyUnicode_IS_READY(obj)) {
                    // Its canonical form needs the interpreter: left to this thread.
                    std::lock_guard<std::mutex> g(m);
                    later.push_back(j);
                    return false;
                }
                return choice_text(obj, t);
            });
            for (size_t k = b / grain; k * grain < e; ++k) done[k] = 1;
            pass.scored.fetch_add(e - b, std::memory_order_relaxed);
        });
    } catch (const parallel::Stopped&) {
        // Such texts of the pieces cut short are read again with their piece.
        std::erase_if(later, [&](size_t j) { return !done[j / grain]; });
        released_list(r, search, out, &done, later);
        return;
    }
    score_later(search, later, [&](size_t j) { return PyList_GET_ITEM(list, j); });
    // Few entries (a limit) or as many as the list has, at a few
    // nanoseconds each; the list is read in place, so no check.
    search.finish([&](size_t j) { return PyList_GET_ITEM(list, j); }, out, parallel::Stop::never());
}

ListRoad list_road(const Request& r, size_t n) noexcept {
    const double work = static_cast<double>(n) * scorer_row(r.selector).cost_ns;
    const size_t threads = parallel::num_threads();
    if (work < kPoolWorkNs || threads <= 1) return work < kHoldNs ? ListRoad::Caller : ListRoad::Released;
#ifdef SV_HELD_LIST
    if (work / static_cast<double>(threads) < kHoldNs) return ListRoad::Held;
#endif
    return ListRoad::Released;
}

}  // namespace process::extract
