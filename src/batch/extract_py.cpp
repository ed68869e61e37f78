// extract, extract_one and extract_iter: the best matches of one query among
// many choices.
//
// Two roads. The general road takes anything (a processor, a scorer object
// of the caller's own, any kind of query and choice) and scores each choice
// through the full scorer, as the Python scorer function would, on the
// calling thread. The fast road serves the common call (a byte string or
// pure-ASCII text query, a built-in scorer, no processor): the query is
// prepared once, each choice is read in place straight from the container
// (byte strings and texts; everything else is passed over) and scored as
// the scorer's single-pair function scores it; a list of more than 31
// choices is scored on the worker pool with the interpreter lock released.
// Under PyPy, a long list of texts that C code does not yet read in place
// is packed by PyPy itself and scored from the packed texts (packed_road).
//
// References. The fast road takes its own reference to every choice it may
// return, as it reads it, and returns those objects: it never goes back to
// the container by index, since a finaliser run by any release of a
// reference may have changed the container meanwhile. The parallel workers
// read only the buffers of such held objects.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "batch/batch_py.hpp"
#include "batch/choice_view_py.hpp"
#include "batch/float_cache_py.hpp"
#include "batch/query_profile.hpp"
#include "batch/scorer_table.hpp"
#include "batch/topk.hpp"
#include "cabi/number_lists_py.hpp"
#include "parallel/pool.hpp"
#include "py/allow_threads.hpp"
#include "py/args.hpp"
#include "py/interrupt.hpp"
#include "scorers/scorers_py.hpp"
#include "types/seq.hpp"
#include "types/seq_py.hpp"
#include "utils/huge_pages.hpp"

namespace process {
namespace {

using py::Ref;
using py::Result;

inline constexpr uint64_t kNoLimit = ~uint64_t{0};
// Lists longer than this go to the pool when their scoring is long enough.
inline constexpr Py_ssize_t kParallelMin = 32;

struct Request {
    py::Interrupt* interrupt;  // the call's own, set by extract()
    PyObject* query;
    PyObject* choices;
    ScorerType selector;
    PyObject* scorer_obj;  // nullptr: none
    PyObject* processor;   // nullptr: none
    std::optional<double> cutoff;
    uint64_t limit;  // kNoLimit: none
};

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

// Takes over the reference to the score's float.
Result<Ref> entry_tuple(PyObject* obj, Ref score, uint64_t index) noexcept {
    SV_TRY(Ref i, py::check(PyLong_FromUnsignedLongLong(index)));
    SV_TRY(Ref t, py::check(PyTuple_New(3)));
    Py_INCREF(obj);
    PyTuple_SET_ITEM(t.get(), 0, obj);
    PyTuple_SET_ITEM(t.get(), 1, score.release());
    PyTuple_SET_ITEM(t.get(), 2, i.release());
    return t;
}

// The first min(limit, size) entries as a list of (choice, score, index).
Result<Ref> to_result(const std::vector<Entry>& v, uint64_t limit, py::Interrupt& interrupt) noexcept {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, v.size()));
    SV_TRY(Ref list, py::check(PyList_New(static_cast<Py_ssize_t>(n))));
#ifndef PYPY_VERSION
    // Long results share their score objects: a million entries hold a few
    // dozen distinct scores, and a call stopped while making them drops what
    // it made twice as fast.
    std::unique_ptr<FloatCache> floats;
    if (n >= 1024) {
        try {
            floats = std::make_unique<FloatCache>();
        } catch (const std::bad_alloc&) {
            return py::Error::memory_error();
        }
    }
#endif
    for (size_t i = 0; i < n; ++i) {
        if (i % 4096 == 4095) SV_CHECK(interrupt.poll());
        Ref score;
#ifndef PYPY_VERSION
        if (floats) {
            SV_TRY(PyObject * f, floats->get(v[i].score));
            score = Ref::steal(f);
        }
#endif
        if (!score) {
            SV_TRY(score, py::check(PyFloat_FromDouble(v[i].score)));
        }
        SV_TRY(Ref t, entry_tuple(v[i].obj, std::move(score), v[i].index));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t.release());
    }
    return list;
}

// ---------------------------------------------------------------------------
// General road

Result<double> call_scorer_object(const Request& r, PyObject* item) noexcept {
    SV_TRY(Ref kwargs, py::check(PyDict_New()));
    if (r.processor != nullptr && PyDict_SetItemString(kwargs.get(), "processor", r.processor) < 0)
        return py::Error::fetch();
    if (r.cutoff) {
        SV_TRY(Ref c, py::check(PyFloat_FromDouble(*r.cutoff)));
        if (PyDict_SetItemString(kwargs.get(), "score_cutoff", c.get()) < 0) return py::Error::fetch();
    }
    SV_TRY(Ref args, py::check(PyTuple_Pack(2, r.query, item)));
    SV_TRY(Ref res, py::check(PyObject_Call(r.scorer_obj, args.get(), kwargs.get())));
    return py::to_f64(res.get());
}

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
    // the sort sees is a strict weak order.
    auto& v = entries.v;
    auto end = std::stable_partition(v.begin(), v.end(), [](const Entry& e) { return !std::isnan(e.score); });
    std::stable_sort(v.begin(), end, [](const Entry& a, const Entry& b) { return a.score > b.score; });
    return to_result(v, r.limit, *r.interrupt);
}

// ---------------------------------------------------------------------------
// Byte fast road: sequential scans

struct Scan {
    const QueryProfile& profile;
    ScorerType selector;
    double threshold;
    ScoreScratch scratch;

    std::optional<double> score(const Text& c) { return score_text(profile, selector, c, threshold, scratch); }
};

// Limit 1: the first choice reaching the top score wins.
class SingleBest {
public:
    explicit SingleBest(Scan& s) : s_(s) {}
    void visit(PyObject* obj, uint64_t index) {
        Text c;
        if (!choice_text(obj, c)) return;
        const auto r = s_.score(c);
        if (!r || (best_.obj != nullptr && !(*r > best_.score))) return;
        Py_INCREF(obj);
        Py_XDECREF(best_.obj);
        best_ = {*r, index, obj};
        if (*r > s_.threshold) s_.threshold = *r;
    }
    void finish(Entries& out) {
        if (best_.obj == nullptr) return;
        PyObject* obj = std::exchange(best_.obj, nullptr);
        out.add_owned(best_.score, best_.index, obj);
    }
    ~SingleBest() { Py_XDECREF(best_.obj); }

private:
    Scan& s_;
    Entry best_{0.0, 0, nullptr};
};

// Every choice at or above the fixed threshold.
class Collect {
public:
    Collect(Scan& s, Entries& out) : s_(s), out_(out) {}
    void visit(PyObject* obj, uint64_t index) {
        Text c;
        if (!choice_text(obj, c)) return;
        if (const auto r = s_.score(c)) out_.add(*r, index, obj);
    }

private:
    Scan& s_;
    Entries& out_;
};

// The k best in a bounded heap (worst at the front); the threshold follows
// the k-th score. A choice pushed out is still in the tuple being scanned, so
// releasing it runs no finaliser.
class HeapScan {
public:
    HeapScan(Scan& s, uint64_t k) : s_(s), k_(k) { heap_.reserve(static_cast<size_t>(std::min<uint64_t>(k, 100))); }
    ~HeapScan() {
        for (Entry& e : heap_) Py_DECREF(e.obj);
    }
    void visit(PyObject* obj, uint64_t index) {
        Text c;
        if (!choice_text(obj, c) || k_ == 0) return;
        const auto r = s_.score(c);
        if (!r) return;
        const Entry e{*r, index, obj};
        if (heap_.size() < k_) {
            heap_.push_back(e);
            Py_INCREF(obj);
            std::push_heap(heap_.begin(), heap_.end(), worse_last);
        } else {
            if (!ranks_before({e.score, e.index}, {heap_.front().score, heap_.front().index})) return;
            std::pop_heap(heap_.begin(), heap_.end(), worse_last);
            Py_DECREF(heap_.back().obj);
            heap_.back() = e;
            Py_INCREF(obj);
            std::push_heap(heap_.begin(), heap_.end(), worse_last);
        }
        if (heap_.size() >= k_ && heap_.front().score > s_.threshold) s_.threshold = heap_.front().score;
    }
    void finish(Entries& out) {
        std::vector<Entry> mine;
        mine.swap(heap_);
        out.v.reserve(mine.size());
        for (size_t i = 0; i < mine.size(); ++i) {
            try {
                out.add_owned(mine[i].score, mine[i].index, mine[i].obj);
            } catch (...) {
                for (size_t j = i + 1; j < mine.size(); ++j) Py_DECREF(mine[j].obj);
                throw;
            }
        }
    }

private:
    static bool worse_last(const Entry& a, const Entry& b) noexcept {
        return ranks_before({a.score, a.index}, {b.score, b.index});
    }
    Scan& s_;
    uint64_t k_;
    std::vector<Entry> heap_;
};

// Visits a sequence's items by position, its size read afresh at every step.
// The scans poll the call's stop every kScanTick items, and the scorers poll
// it inside one pair of long texts; a stop unwinds them with
// parallel::Stopped, the visitors' destructors releasing what they hold.
inline constexpr uint32_t kScanTick = 256;
template <class Visitor>
void scan_list(PyObject* list, Visitor& v, parallel::Stop& stop) {
    parallel::Ticker tick(stop, kScanTick);
    parallel::StopScope scope(stop);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        tick();
        v.visit(PyList_GET_ITEM(list, i), static_cast<uint64_t>(i));
    }
}
template <class Visitor>
void scan_tuple(PyObject* tuple, Visitor& v, parallel::Stop& stop) {
    parallel::Ticker tick(stop, kScanTick);
    parallel::StopScope scope(stop);
    const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
    for (Py_ssize_t i = 0; i < n; ++i) {
        tick();
        v.visit(PyTuple_GET_ITEM(tuple, i), static_cast<uint64_t>(i));
    }
}
template <class Visitor>
void scan_dict_values(PyObject* dict, Visitor& v, parallel::Stop& stop) {
    parallel::Ticker tick(stop, kScanTick);
    parallel::StopScope scope(stop);
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    for (uint64_t i = 0; PyDict_Next(dict, &pos, &key, &value); ++i) {
        tick();
        v.visit(value, i);
    }
}

// ---------------------------------------------------------------------------
// Fast road: lists of more than 31 choices on the pool
//
// Three roads, by how long the list's scoring takes (its length times the
// scorer's rough cost per choice):
//  - short: the calling thread runs the search alone with the lock held; the
//    hand-off to the pool would cost more than it saves;
//  - up to a few milliseconds on the pool: the pool scores the list in
//    place while the calling thread keeps the lock, so that nothing can
//    change the list or free an item meanwhile, and no reference is taken
//    (taking and dropping them cost several times the scoring of a million
//    short texts);
//  - longer: the lock is released for the scoring, and a table of the
//    choices with a reference to each keeps them alive, so that another
//    thread changing the list meanwhile can neither change the result nor
//    free a choice in use.
// Taking and dropping those references one by one on the calling thread
// was most of the call, and contended with the workers' reads of the same
// cache lines (a short text keeps its bytes beside its count). Where the
// interpreter allows it, the workers take and drop them instead, with
// atomic updates, while the calling thread holds the lock and waits: no
// Python code can run, so the pool's updates are the only ones. A drop
// that would free the object is left to the calling thread.

// Single-thread work (ns, by the scorer rows' cost) below which the pool
// does not pay.
inline constexpr double kPoolWorkNs = 40'000.0;
// Scoring time (ns, per thread) up to which a call keeps the lock instead
// of taking references: the interpreter's default switch interval, so that
// another thread waits no longer than it would behind one running Python
// code.
inline constexpr double kHoldNs = 5'000'000.0;

#if !defined(PYPY_VERSION) && !defined(Py_GIL_DISABLED)
// Reading a text in place needs no call into the interpreter.
#define SV_HELD_LIST 1
#endif

#if !defined(PYPY_VERSION) && PY_VERSION_HEX < 0x030C0000 && !defined(Py_GIL_DISABLED)
// A plain reference count, updated by nothing but the pool while the
// calling thread holds the lock.
#define SV_POOL_REFCOUNTS 1
inline void pool_incref(PyObject* o) noexcept {
    std::atomic_ref<Py_ssize_t>(o->ob_refcnt).fetch_add(1, std::memory_order_relaxed);
}
// False (nothing done) when the reference is the last one. One locked
// update, not a read and a compare-exchange: the read would fetch the line
// shared and the update fetch it again to own it. A count that reaches zero
// is put back at once; nothing can look at it meanwhile, since the holders
// of the other references have all dropped theirs, and no Python code runs.
inline bool pool_decref_unless_last(PyObject* o) noexcept {
    std::atomic_ref<Py_ssize_t> rc(o->ob_refcnt);
    if (rc.fetch_sub(1, std::memory_order_relaxed) != 1) return true;
    rc.fetch_add(1, std::memory_order_relaxed);
    return false;
}
#endif

// The choices of a long list lie scattered over the heap, a cache miss
// each when read in list order; the processor overlaps those misses only
// when it is given the addresses ahead. A str keeps its count, its length
// and (for short texts) its characters in its first two cache lines.
inline constexpr size_t kAhead = 16;
inline void prefetch_object(const PyObject* o, bool for_write = false) noexcept {
    const char* p = reinterpret_cast<const char*>(o);
    if (!for_write) {
        __builtin_prefetch(p);
    } else {
#if defined(__x86_64__)
        // The count is about to be updated: fetch its line to own it, not
        // shared (the compiler's own prefetch fetches it shared without a
        // target flag). Processors without the instruction run it as a no-op.
        asm volatile("prefetchw %0" : : "m"(*p));
#else
        __builtin_prefetch(p, 1);
#endif
    }
    __builtin_prefetch(p + 64);
}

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

    // Under the lock.
    void fill(PyObject* list) {
        const auto n = static_cast<size_t>(PyList_GET_SIZE(list));
        // 32 bytes a choice: millions of choices are tens of megabytes of
        // fresh memory, whose faults took this thread a few hundred
        // milliseconds, with no poll between them, before any scoring.
        v.reserve(n);
        if (const utils::HugeRange range = utils::ask_for_huge_pages(v.data(), n * sizeof(Slot));
            range.end != range.begin)
            utils::fault_in_on_pool(range);
        v.assign(n, Slot{});
        if (!use_pool()) {
            for (size_t i = 0; i < n; ++i) {
                if (i + kAhead < n) prefetch_object(PyList_GET_ITEM(list, i + kAhead), true);
                take(i, PyList_GET_ITEM(list, i));
            }
            return;
        }
#ifdef SV_POOL_REFCOUNTS
        // A text not yet in its canonical form needs the interpreter to get
        // there: left to this thread.
        std::mutex m;
        std::vector<size_t> later;
        parallel::for_range(n, kRefGrain, 0, [&](size_t b, size_t e) {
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
        for (size_t i : later) take(i, PyList_GET_ITEM(list, i));
#endif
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

// The search state shared by the pieces of one call.
struct ListSearch {
    const Request& r;
    const QueryProfile& profile;
    bool lanes;
    SharedThreshold threshold;
    std::mutex merge_mutex;
    std::vector<Scored> merged;  // list positions

    // Scores positions [begin, end) into a heap of its own, then hands the
    // heap's entries over. text(j, t) gives position j's view, false for
    // nothing to score.
    template <class TextAt>
    void piece(size_t begin, size_t end, parallel::Stop& stop, TextAt text) {
        parallel::Ticker tick(stop, kScanTick);
        // One pair of long texts can take seconds: the scorers poll the
        // call's stop inside it.
        parallel::StopScope scope(stop);
        BestK heap(r.limit);
        auto keep = [&](size_t j, double score) {
            if (heap.offer({score, j}) && heap.full()) threshold.raise(heap.min_score());
        };
        ScoreScratch scratch;
        if (lanes) {
            ratio_run(
                profile, r.selector == ScorerType::QRatio, begin, end,
                [&](size_t j, std::span<const uint8_t>& c) {
                    tick();
                    Text t;
                    if (!text(j, t)) return false;
                    if (lanes_can_read(profile, t)) {
                        c = t.bytes();
                        return true;
                    }
                    // Wider texts are scored one at a time, beside the lanes.
                    if (const auto sc = score_text(profile, r.selector, t, threshold.load(), scratch)) keep(j, *sc);
                    return false;
                },
                [&] { return threshold.load(); }, keep);
        } else {
            Text t;
            for (size_t j = begin; j < end; ++j) {
                tick();
                if (!text(j, t)) continue;
                if (const auto sc = score_text(profile, r.selector, t, threshold.load(), scratch)) keep(j, *sc);
            }
        }
        add(heap.entries());
    }
    void add(const std::vector<Scored>& entries) {
        std::lock_guard<std::mutex> lock(merge_mutex);
        merged.insert(merged.end(), entries.begin(), entries.end());
    }
    // The best min(k, n) entries of all pieces, best first.
    const std::vector<Scored>& best() {
        sort_best_first(std::span<Scored>(merged));
        if (merged.size() > r.limit) merged.resize(static_cast<size_t>(r.limit));
        return merged;
    }
    // On the calling thread. Taking a reference to each of millions of
    // entries, scattered over the heap, takes a few hundred milliseconds:
    // the objects are fetched ahead and the stop is polled between runs.
    void finish(const std::function<PyObject*(size_t)>& obj_at, Entries& out) {
        const auto& b = best();
        out.v.reserve(b.size());
        parallel::Ticker tick(*r.interrupt, 4096);
        for (size_t i = 0; i < b.size(); ++i) {
            tick();
            if (i + kAhead < b.size()) prefetch_object(obj_at(static_cast<size_t>(b[i + kAhead].index)), true);
            out.add(b[i].score, b[i].index, obj_at(static_cast<size_t>(b[i].index)));
        }
    }
    // Lanes wait in batches per length within a piece: pieces of some
    // thousands of choices keep most batches full.
    size_t grain() const noexcept { return lanes ? 4096 : 256; }
};

bool lanes_for(const Request& r, const QueryProfile& p) noexcept {
    return p.pm_ready && (r.selector == ScorerType::Ratio || r.selector == ScorerType::QRatio);
}

// The pool scores the list as it stands, reading its items in place, while
// the calling thread keeps the lock: no Python code runs until the call
// returns, so the list and its items stay as they are, and no reference
// needs taking. For calls whose scoring is short, so that the lock is not
// kept from other threads for long.
// On the calling thread alone (on_caller), the same search serves short
// lists, lanes included.
void held_list(const Request& r, const QueryProfile& profile, Entries& out, bool on_caller) {
    PyObject* list = r.choices;
    const auto n = static_cast<size_t>(PyList_GET_SIZE(list));
    ListSearch search{r, profile, lanes_for(r, profile), SharedThreshold(start_threshold(r.cutoff)), {}, {}};
    if (on_caller) {
        search.piece(0, n, *r.interrupt, [&](size_t j, Text& t) {
            if (j + kAhead < n) prefetch_object(PyList_GET_ITEM(list, j + kAhead));
            return choice_text(PyList_GET_ITEM(list, j), t);
        });
        search.finish([&](size_t j) { return PyList_GET_ITEM(list, j); }, out);
        return;
    }
    std::mutex m;
    std::vector<size_t> later;
    parallel::Stop& stop = *r.interrupt;
    parallel::for_range(n, search.grain(), 0, stop, [&](size_t b, size_t e) {
        search.piece(b, e, stop, [&](size_t j, Text& t) {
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
    });
    if (!later.empty()) {
        BestK heap(r.limit);
        ScoreScratch scratch;
        for (size_t j : later) {
            Text t;
            if (!choice_text(PyList_GET_ITEM(list, j), t)) continue;
            if (const auto sc = score_text(profile, r.selector, t, search.threshold.load(), scratch))
                heap.offer({*sc, j});
        }
        search.add(heap.entries());
    }
    search.finish([&](size_t j) { return PyList_GET_ITEM(list, j); }, out);
}

void pool_list(const Request& r, const QueryProfile& profile, Entries& out) {
    ChoiceTable table;
    table.fill(r.choices);
    ListSearch search{r, profile, lanes_for(r, profile), SharedThreshold(start_threshold(r.cutoff)), {}, {}};
    const auto& items = table.v;
    {
        py::AllowThreads nogil(*r.interrupt);
        parallel::Stop& stop = *r.interrupt;
        parallel::for_range(items.size(), search.grain(), 0, stop, [&](size_t b, size_t e) {
            search.piece(b, e, stop, [&](size_t j, Text& t) {
                if (j + kAhead < e) __builtin_prefetch(items[j + kAhead].text.data);
                t = items[j].text;
                return items[j].obj != nullptr;
            });
        });
    }
    search.finish([&](size_t j) { return items[j].obj; }, out);
}

#ifdef PYPY_VERSION
// Under PyPy, a list this long that C code does not yet read in place is
// read through cabi::pypy_pack_texts, a slice at a time, instead of being
// made readable from C in one step no signal cuts (2-3 s for 2M texts).
inline constexpr size_t kPackedMin = 32768;

// The result of a search over a packed list; std::nullopt when the list
// cannot be packed, or a text holds a NUL of its own (its blob then splits
// into more texts than its slice had items), and the caller reads the list
// in place. A first pass on the pool finds where each run of grain() texts
// starts; each run is then one piece of the pool's work, split into its
// texts as the piece reads them (a table of all the texts would cost more
// in fresh memory than the split).
Result<std::optional<Ref>> packed_road(const Request& r, const QueryProfile& profile) {
    SV_TRY(auto packed, cabi::pypy_pack_texts(r.choices));
    if (!packed) return std::optional<Ref>();
    ListSearch search{r, profile, lanes_for(r, profile), SharedThreshold(start_threshold(r.cutoff)), {}, {}};
    const size_t grain = search.grain();
    const auto& blobs = packed->blobs;
    struct Run {
        const char* at = nullptr;
        const char* end = nullptr;  // of its blob
        size_t first = 0, count = 0;
    };
    // Blob k holds the texts from first_item[k], in runs[first_run[k], first_run[k + 1]).
    std::vector<size_t> first_item(blobs.size() + 1, 0), first_run(blobs.size() + 1, 0);
    for (size_t k = 0; k < blobs.size(); ++k) {
        first_item[k + 1] = first_item[k] + blobs[k].items;
        first_run[k + 1] = first_run[k] + (blobs[k].items + grain - 1) / grain;
    }
    std::vector<Run> runs(first_run.back());
    std::atomic<bool> split_wrong{false};
    {
        py::AllowThreads nogil(*r.interrupt);
        parallel::Stop& stop = *r.interrupt;
        parallel::for_range(blobs.size(), 1, 0, stop, [&](size_t kb, size_t ke) {
            for (size_t k = kb; k < ke; ++k) {
                const char* s = blobs[k].data;
                const char* const end = s + blobs[k].size;
                const size_t items = blobs[k].items;
                for (size_t i = 0; i < items; ++i) {
                    if (i % grain == 0)
                        runs[first_run[k] + i / grain] = {s, end, first_item[k] + i, std::min(grain, items - i)};
                    const auto* e = static_cast<const char*>(std::memchr(s, 0, static_cast<size_t>(end - s)));
                    if ((e == nullptr) != (i + 1 == items)) {
                        split_wrong.store(true, std::memory_order_relaxed);
                        break;
                    }
                    s = e == nullptr ? end : e + 1;
                }
            }
        });
        if (split_wrong.load()) return std::optional<Ref>();
        const auto& skipped = packed->skipped;
        parallel::for_range(runs.size(), 1, 0, stop, [&](size_t rb, size_t re) {
            for (size_t k = rb; k < re; ++k) {
                const char* s = runs[k].at;
                const char* const end = runs[k].end;
                auto skip = std::lower_bound(skipped.begin(), skipped.end(), runs[k].first);
                search.piece(runs[k].first, runs[k].first + runs[k].count, stop, [&](size_t j, Text& t) {
                    const auto* e = static_cast<const char*>(std::memchr(s, 0, static_cast<size_t>(end - s)));
                    if (e == nullptr) e = end;
                    const auto n = static_cast<size_t>(e - s);
                    t = {s, n, packed->is_bytes ? Form::Raw : types::is_ascii(s, n) ? Form::Ascii : Form::Utf8};
                    s = e + 1;
                    if (skip == skipped.end() || *skip != j) return true;
                    ++skip;
                    return false;
                });
            }
        });
    }
    const auto& best = search.best();
    std::vector<double> scores(best.size());
    std::vector<uint64_t> indices(best.size());
    for (size_t i = 0; i < best.size(); ++i) {
        scores[i] = best[i].score;
        indices[i] = best[i].index;
    }
    SV_TRY(Ref list, cabi::pypy_packed_result(*packed, scores.data(), indices.data(), best.size()));
    return std::optional<Ref>(std::move(list));
}
#endif

enum class ListRoad { Caller, Held, Released };

// The road of a list of n choices, by its scoring's length on one thread.
ListRoad list_road(const Request& r, size_t n) noexcept {
    const double work = static_cast<double>(n) * scorer_row(r.selector).cost_ns;
    const size_t threads = parallel::num_threads();
    if (work < kPoolWorkNs || threads <= 1) return work < kHoldNs ? ListRoad::Caller : ListRoad::Released;
#ifdef SV_HELD_LIST
    if (work / static_cast<double>(threads) < kHoldNs) return ListRoad::Held;
#endif
    return ListRoad::Released;
}

Result<Ref> fast_road(const Request& r, Text query) {
#ifdef PYPY_VERSION
    // PyPy reads a dict for C code at about 4 us a pair, first listing all
    // its keys in one step no signal cuts; a list of its values, in the
    // dict's order, gives the same entries (value, score, position).
    if (PyDict_Check(r.choices) && static_cast<size_t>(PyDict_Size(r.choices)) >= kPackedMin) {
        SV_TRY(Ref values, py::check(PyDict_Values(r.choices)));
        Request by_list = r;
        by_list.choices = values.get();
        return fast_road(by_list, query);
    }
#endif
    auto profile = std::make_unique<QueryProfile>(query, r.selector);
    Entries entries;
    Scan scan{*profile, r.selector, start_threshold(r.cutoff), {}};
    PyObject* choices = r.choices;
    const bool single = r.limit == 1;
    if (PyList_Check(choices)) {
        const auto n = static_cast<size_t>(PyList_GET_SIZE(choices));
#ifdef PYPY_VERSION
        if (n >= kPackedMin && PyList_CheckExact(choices)) {
            SV_TRY(auto packed, packed_road(r, *profile));
            if (packed) return std::move(*packed);
        }
#endif
        const ListRoad road = n >= kParallelMin ? list_road(r, n) : ListRoad::Caller;
        if (road == ListRoad::Released) {
            pool_list(r, *profile, entries);
        } else if (n >= kParallelMin) {
            held_list(r, *profile, entries, road == ListRoad::Caller);
        } else if (single) {
            SingleBest s(scan);
            scan_list(choices, s, *r.interrupt);
            s.finish(entries);
        } else {
            Collect c(scan, entries);
            scan_list(choices, c, *r.interrupt);
        }
    } else if (PyTuple_Check(choices)) {
        const auto n = static_cast<uint64_t>(PyTuple_GET_SIZE(choices));
        if (single) {
            SingleBest s(scan);
            scan_tuple(choices, s, *r.interrupt);
            s.finish(entries);
        } else if (n > 256 && r.limit < n) {
            HeapScan h(scan, r.limit);
            scan_tuple(choices, h, *r.interrupt);
            h.finish(entries);
        } else {
            entries.v.reserve(static_cast<size_t>(std::min<uint64_t>(n, 256)));
            Collect c(scan, entries);
            scan_tuple(choices, c, *r.interrupt);
        }
    } else if (PyDict_Check(choices)) {
        if (single) {
            SingleBest s(scan);
            scan_dict_values(choices, s, *r.interrupt);
            s.finish(entries);
        } else {
            Collect c(scan, entries);
            scan_dict_values(choices, c, *r.interrupt);
        }
    } else {
        SV_TRY(Ref it, py::check(PyObject_GetIter(choices)));
        Collect c(scan, entries);
        for (uint64_t i = 0;; ++i) {
            PyObject* raw = PyIter_Next(it.get());
            if (raw == nullptr) {
                if (PyErr_Occurred()) return py::Error::fetch();
                break;
            }
            Ref item = Ref::steal(raw);
            if (i % kScanTick == kScanTick - 1) SV_CHECK(r.interrupt->poll());
            c.visit(item.get(), i);
        }
    }
    sort_best_first(std::span<Entry>(entries.v), [](const Entry& e) { return Scored{e.score, e.index}; });
    return to_result(entries.v, r.limit, *r.interrupt);
}

Result<Ref> extract_body(const Request& r) {
    // Held for the whole call: a processor or scorer may drop the caller's
    // last other reference.
    Ref query = Ref::borrow(r.query), choices = Ref::borrow(r.choices);
    Ref processor = Ref::borrow(r.processor), scorer_obj = Ref::borrow(r.scorer_obj);
    if (r.processor != nullptr) {
        // Called once up front, so that its failure is raised before any
        // choice is read; whatever it gives, a processor means the general
        // road, where every scorer call processes its inputs itself. (Its
        // result is still converted, as the front of every call does, and
        // a conversion failure here means nothing.)
        SV_TRY(Ref processed, py::check(PyObject_CallOneArg(r.processor, r.query)));
        (void)types::extract_single(processed.get());
        return general_road(r);
    }
    if (r.scorer_obj == nullptr && r.selector != ScorerType::Custom) {
        auto seq = types::extract_single(r.query);
        if (seq.ok() && seq.value().kind() == types::Kind::Bytes) {
            const auto b = seq.value().bytes();
            return fast_road(r, {b.data(), b.size(), PyUnicode_Check(r.query) ? Form::Ascii : Form::Raw});
        }
    }
    return general_road(r);
}

Result<Ref> extract(Request r) {
    py::Interrupt interrupt;
    r.interrupt = &interrupt;
    return interrupt.run([&] { return extract_body(r); });
}

// ---------------------------------------------------------------------------
// Entries

}  // namespace

Result<ScorerType> read_scorer_name(PyObject* obj, bool custom_allowed) noexcept {
    SV_TRY(std::string name, py::arg("scorer_name", py::to_utf8(obj)));
    const ScorerType s = scorer_type_from_str(name);
    if (s != ScorerType::Custom || custom_allowed) return s;
    // A misspelt name would otherwise score everything 0.0.
    SV_TRY(Ref repr, py::check(PyObject_Repr(obj)));
    SV_TRY(std::string shown, py::to_utf8(repr.get()));
    try {
        std::string msg = "unknown scorer_name ";
        msg += shown;
        msg += ": expected one of ";
        for (size_t i = 0; i < kScorerCount; ++i) {
            if (i > 0) msg += ", ";
            msg += '\'';
            msg += kScorers[i].name;
            msg += '\'';
        }
        msg += ", optionally prefixed 'fuzz_'";
        return py::Error::value_error(msg);
    } catch (...) {
        return py::Error::caught();
    }
}

namespace {

constexpr std::array<py::Param, 7> extract_params{{{"query"},
                                                   {"choices"},
                                                   {"scorer_name"},
                                                   {"scorer_obj"},
                                                   {"processor", py::positional_or_keyword, true},
                                                   {"limit", py::positional_or_keyword, true},
                                                   {"score_cutoff", py::positional_or_keyword, true}}};
constexpr std::array<py::Param, 6> extract_one_params{{{"query"},
                                                       {"choices"},
                                                       {"scorer_name"},
                                                       {"scorer_obj"},
                                                       {"processor", py::positional_or_keyword, true},
                                                       {"score_cutoff", py::positional_or_keyword, true}}};

// Binds the arguments shared by the three functions; `limit_i` is the
// position of `limit` (extract only).
template <size_t N>
Result<Request> bind_request(const char* fname, const std::array<py::Param, N>& params, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames, py::Args<N>& a) {
    SV_CHECK(py::bind_fast(fname, params, 4, args, nargs, kwnames, a));
    Request r{};
    r.query = a[0];
    r.choices = a[1];
    r.scorer_obj = a.given(3) ? a[3] : nullptr;
    SV_TRY(r.selector, read_scorer_name(a[2], r.scorer_obj != nullptr));
    r.processor = a.given(4) ? a[4] : nullptr;
    SV_TRY(r.cutoff, py::optional_arg("score_cutoff", a[N - 1], py::to_f64));
    r.limit = kNoLimit;
    return r;
}

PyObject* extract_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::entry([&]() -> Result<Ref> {
        py::Args<7> a;
        SV_TRY(Request r, bind_request("extract", extract_params, args, nargs, kwnames, a));
        if (a[5] == nullptr) {
            r.limit = 5;
        } else if (a[5] != Py_None) {
            SV_TRY(r.limit, py::arg("limit", py::to_u64(a[5])));
        }
        return extract(r);
    });
}

PyObject* extract_one_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::entry([&]() -> Result<Ref> {
        py::Args<6> a;
        SV_TRY(Request r, bind_request("extract_one", extract_one_params, args, nargs, kwnames, a));
        r.limit = 1;
        SV_TRY(Ref list, extract(r));
        if (PyList_GET_SIZE(list.get()) == 0) return Ref::borrow(Py_None);
        return Ref::borrow(PyList_GET_ITEM(list.get(), 0));
    });
}

PyObject* extract_iter_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::entry([&]() -> Result<Ref> {
        py::Args<6> a;
        SV_TRY(Request r, bind_request("extract_iter", extract_one_params, args, nargs, kwnames, a));
        return extract(r);
    });
}

}  // namespace

PyMethodDef extract_def = py::fastcall_def(
    "extract", extract_entry,
    "extract(query, choices, scorer_name, scorer_obj, processor=None, limit=5, score_cutoff=None)\n--\n\n");
PyMethodDef extract_one_def = py::fastcall_def(
    "extract_one", extract_one_entry,
    "extract_one(query, choices, scorer_name, scorer_obj, processor=None, score_cutoff=None)\n--\n\n");
PyMethodDef extract_iter_def = py::fastcall_def(
    "extract_iter", extract_iter_entry,
    "extract_iter(query, choices, scorer_name, scorer_obj, processor=None, score_cutoff=None)\n--\n\n");

}  // namespace process
