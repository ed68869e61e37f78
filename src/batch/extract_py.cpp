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
#include <type_traits>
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
    PyObject* const args[] = {r.query, item};
    SV_TRY(Ref res, py::call(r.scorer_obj, args, 2, kwargs.get()));
    return py::to_f64(res.get());
}

Result<Ref> wide_road(const Request& r, Text query);

Result<Ref> general_road(const Request& r) {
    if (r.processor == nullptr && r.scorer_obj == nullptr && r.selector != ScorerType::Custom &&
        PyUnicode_CheckExact(r.query)) {
        // A text beyond ASCII: the same answers, without Python for the
        // common choices.
        Text query;
        if (choice_text(r.query, query)) return wide_road(r, query);
    }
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

// References to many choices are taken and dropped on the pool where the
// interpreter allows it (see the list roads below).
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

// Drops the references slot(i) holds for i in [0, n) (each a PyObject*&,
// null for none), leaving every slot null; on the pool, in pieces of
// `grain`, where the interpreter allows it and there are at least
// `pool_from` (a last reference is left to this thread).
template <class SlotAt>
void drop_refs(size_t n, [[maybe_unused]] size_t grain, [[maybe_unused]] size_t pool_from, SlotAt slot) noexcept {
#ifdef SV_POOL_REFCOUNTS
    if (n >= pool_from && parallel::num_threads() > 1) {
        std::mutex m;
        std::vector<PyObject*> last;
        try {
            parallel::for_range(n, grain, 0, [&](size_t b, size_t e) {
                for (size_t i = b; i < e; ++i) {
                    if (i + kAhead < e && slot(i + kAhead) != nullptr) prefetch_object(slot(i + kAhead), true);
                    PyObject* obj = std::exchange(slot(i), nullptr);
                    if (obj == nullptr || pool_decref_unless_last(obj)) continue;
                    std::lock_guard<std::mutex> g(m);
                    try {
                        last.push_back(obj);
                    } catch (...) {
                        slot(i) = obj;  // dropped below, one by one
                    }
                }
            });
        } catch (...) {
        }
        for (PyObject* obj : last) Py_DECREF(obj);
    }
#endif
    for (size_t i = 0; i < n; ++i) {
        if (i + kAhead < n && slot(i + kAhead) != nullptr) prefetch_object(slot(i + kAhead), true);
        PyObject* obj = std::exchange(slot(i), nullptr);
        Py_XDECREF(obj);
    }
}

// Reading the choices in place. The fast road reads a list's or a dict's
// items where they lie, without references of its own: taking and dropping
// one per choice would cost more than scoring a short text. So no Python
// code may run while it reads them, since a signal handler run by a check
// (or another thread let in while one sleeps, or under PyPy at any check)
// could empty the container and free the choice being scored. On the
// calling thread the items are pinned when the call's check is first due
// (py::Interrupt::Pin): before any handler runs, a reference is taken to
// every item, in order, and the scan goes on through those, so the call
// answers for the items as they were when it began. The pool's in-place
// road polls a stop that runs no Python code instead (held_list).

// A reference to each of a run of objects, taken with the lock held and no
// Python code running, and dropped when done with (one by one, or all when
// the holder ends). Each count is a cache miss of its own (tens of
// nanoseconds where the objects are far apart): many are updated by the
// pool's workers where the interpreter allows it.
class HeldRefs {
public:
    HeldRefs() = default;
    HeldRefs(const HeldRefs&) = delete;
    HeldRefs& operator=(const HeldRefs&) = delete;
    ~HeldRefs() { release(); }

    // References to the objects that each(put) puts, in order, none null;
    // `count` of them at most.
    template <class Each>
    py::Status take(size_t count, Each each) noexcept {
        try {
            v_.reserve(count);
            // Millions of references are tens of megabytes of fresh memory,
            // whose faults would otherwise cost this thread most of the pin.
            if (const utils::HugeRange range = utils::ask_for_huge_pages(v_.data(), count * sizeof(PyObject*));
                range.end != range.begin)
                utils::fault_in_on_pool(range);
            // The pointers first, then the counts, fetched ahead.
            each([&](PyObject* obj) { v_.push_back(obj); });  // reserved above
            const size_t n = v_.size();
            auto run = [&](size_t b, size_t e, auto incref) {
                for (size_t i = b; i < e; ++i) {
                    if (i + kAhead < e) prefetch_object(v_[i + kAhead], true);
                    incref(v_[i]);
                }
            };
#ifdef SV_POOL_REFCOUNTS
            if (use_pool(n)) {
                // Pieces of kGrain, each done whole or not begun: should the
                // pool's loop fail on the way, this thread does the rest.
                std::vector<uint8_t> done(n / kGrain + 1, 0);
                try {
                    parallel::for_range(n, kGrain, 0, parallel::Stop::never(), [&](size_t b, size_t e) {
                        run(b, e, [](PyObject* o) { pool_incref(o); });
                        for (size_t k = b / kGrain; k * kGrain < e; ++k) done[k] = 1;
                    });
                } catch (...) {
                    for (size_t i = 0; i < n; ++i)
                        if (!done[i / kGrain]) Py_INCREF(v_[i]);
                }
                taken_ = n;
                return py::ok();
            }
#endif
            run(0, n, [](PyObject* o) { Py_INCREF(o); });
            taken_ = n;
            return py::ok();
        } catch (const std::bad_alloc&) {
            v_.clear();
            return py::Error::memory_error();
        }
    }
    size_t size() const noexcept { return taken_; }
    PyObject* const* data() const noexcept { return v_.data(); }
    // Drops the reference at i early (while its object is still in cache).
    void drop(size_t i) noexcept { Py_CLEAR(v_[i]); }

    void release() noexcept {
        std::vector<PyObject*> old;
        old.swap(v_);
        old.resize(std::exchange(taken_, 0));
        drop_refs(old.size(), kGrain, kGrain + 1, [&](size_t i) -> PyObject*& { return old[i]; });
    }

private:
    static constexpr size_t kGrain = 16384;
    static bool use_pool([[maybe_unused]] size_t n) noexcept {
#ifdef SV_POOL_REFCOUNTS
        return n > kGrain && parallel::num_threads() > 1;
#else
        return false;
#endif
    }
    std::vector<PyObject*> v_;
    size_t taken_ = 0;  // v_[0, taken_) hold references
};

// A list's items, read in place until pinned.
class ListInPlace {
public:
    ListInPlace(py::Interrupt& interrupt, PyObject* list) noexcept
        : list_(list), n_(static_cast<size_t>(PyList_GET_SIZE(list))), pin_(interrupt, &take, this) {
#ifndef PYPY_VERSION
        items_ = PySequence_Fast_ITEMS(list);  // the list's own array, as PyList_GET_ITEM reads it
#endif
    }
    ListInPlace(const ListInPlace&) = delete;
    ListInPlace& operator=(const ListInPlace&) = delete;

    size_t size() const noexcept { return n_; }
    PyObject* operator[](size_t j) const noexcept {
#ifndef PYPY_VERSION
        return items_[j];
#else
        return items_ != nullptr ? items_[j] : PyList_GET_ITEM(list_, j);
#endif
    }

private:
    static py::Status take(void* self) noexcept {
        auto* me = static_cast<ListInPlace*>(self);
        SV_CHECK(me->refs_.take(me->n_, [me](auto put) {
            for (size_t i = 0; i < me->n_; ++i) put(PyList_GET_ITEM(me->list_, i));
        }));
        me->items_ = me->refs_.data();
        return py::ok();
    }
    PyObject* list_;
    size_t n_;
    HeldRefs refs_;                     // once pinned
    PyObject* const* items_ = nullptr;  // refs_.data() once pinned (under PyPy null until then)
    py::Interrupt::Pin pin_;            // last: ends before refs_ is dropped
};

// A dict's values, in the dict's order, read in place until pinned. The
// pin holds the value being visited and every one after it: those before
// are done with (the scan holds any it keeps), and so is each pinned one
// when the next is asked for.
class DictValuesInPlace {
public:
    DictValuesInPlace(py::Interrupt& interrupt, PyObject* dict) noexcept : dict_(dict), pin_(interrupt, &take, this) {}
    DictValuesInPlace(const DictValuesInPlace&) = delete;
    DictValuesInPlace& operator=(const DictValuesInPlace&) = delete;

    // The next value, or nullptr after the last.
    PyObject* next() noexcept {
        if (pinned_) {
            if (next_pinned_ > 0) refs_.drop(next_pinned_ - 1);
            return next_pinned_ < refs_.size() ? refs_.data()[next_pinned_++] : nullptr;
        }
        PyObject* key = nullptr;
        if (!PyDict_Next(dict_, &pos_, &key, &current_)) current_ = nullptr;
        return current_;
    }

private:
    static py::Status take(void* self) noexcept {
        auto* me = static_cast<DictValuesInPlace*>(self);
        SV_CHECK(me->refs_.take(static_cast<size_t>(PyDict_Size(me->dict_)) + 1, [me](auto put) {
            if (me->current_ != nullptr) put(me->current_);
            Py_ssize_t pos = me->pos_;
            PyObject *key = nullptr, *value = nullptr;
            while (PyDict_Next(me->dict_, &pos, &key, &value)) put(value);
        }));
        me->next_pinned_ = me->current_ != nullptr ? 1 : 0;
        me->pinned_ = true;
        return py::ok();
    }
    PyObject* dict_;
    Py_ssize_t pos_ = 0;
    PyObject* current_ = nullptr;  // the value last given, while not pinned
    HeldRefs refs_;
    size_t next_pinned_ = 0;
    bool pinned_ = false;
    py::Interrupt::Pin pin_;
};

// The sequential scans. They poll the call's stop every kScanTick items,
// and the scorers poll it inside one pair of long texts; a stop unwinds
// them with parallel::Stopped, the visitors' destructors releasing what
// they hold.
inline constexpr uint32_t kScanTick = 256;
template <class Visitor>
void scan_list(PyObject* list, Visitor& v, py::Interrupt& interrupt) {
    ListInPlace items(interrupt, list);
    parallel::Ticker tick(interrupt, kScanTick);
    parallel::StopScope scope(interrupt);
    for (size_t i = 0; i < items.size(); ++i) {
        tick();
        v.visit(items[i], static_cast<uint64_t>(i));
    }
}
// A tuple cannot change, and the call holds it.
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
void scan_dict_values(PyObject* dict, Visitor& v, py::Interrupt& interrupt) {
    DictValuesInPlace values(interrupt, dict);
    parallel::Ticker tick(interrupt, kScanTick);
    parallel::StopScope scope(interrupt);
    uint64_t i = 0;
    for (PyObject* value; (value = values.next()) != nullptr; ++i) {
        tick();
        v.visit(value, i);
    }
}

// ---------------------------------------------------------------------------
// Fast road: lists of more than 31 choices on the pool
//
// Three roads, by how long the list's scoring takes (its length times the
// scorer's rough cost per choice):
//  - short: the calling thread runs the search alone with the lock held,
//    reading the list in place (pinned if the call runs on to its first
//    check); the hand-off to the pool would cost more than it saves;
//  - up to a few milliseconds on the pool: the pool scores the list in
//    place while the calling thread keeps the lock and runs no Python code,
//    so that nothing can change the list or free an item meanwhile, and no
//    reference is taken (taking and dropping them cost several times the
//    scoring of a million short texts). A call that runs on to the end of
//    the stop's first interval (a few long texts, say) goes on the longer
//    road for the pieces it has not done;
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

// What a search's text(j, t) says of position j where choices may be
// missing: a text to score (in t), nothing to score, or a missing choice,
// which scores 0.0.
enum class Read : uint8_t { Text, Nothing, Missing };

// The search state shared by the pieces of one call.
struct ListSearch {
    // Positions count from `base`; only scores at or above `start` enter.
    ListSearch(const Request& r, const QueryProfile& profile, double start, uint64_t base = 0)
        : r(r),
          profile(profile),
          lanes(profile.pm_ready && (r.selector == ScorerType::Ratio || r.selector == ScorerType::QRatio)),
          base(base),
          threshold(start) {}
    ListSearch(const Request& r, const QueryProfile& profile) : ListSearch(r, profile, start_threshold(r.cutoff)) {}

    const Request& r;
    const QueryProfile& profile;
    const bool lanes;  // Ratio and QRatio score eight choices at a time from the prepared masks
    const uint64_t base;
    SharedThreshold threshold;
    std::mutex merge_mutex;
    std::vector<Scored> merged;  // positions

    // Scores positions [begin, end) into a heap of its own, then hands the
    // heap's entries over. text(j, t) gives position j's view: true, or
    // Read::Text, to score it.
    template <class TextAt>
    void piece(size_t begin, size_t end, parallel::Stop& stop, TextAt text) {
        parallel::Ticker tick(stop, kScanTick);
        // One pair of long texts can take seconds: the scorers poll the
        // call's stop inside it.
        parallel::StopScope scope(stop);
        BestK heap(r.limit);
        auto keep = [&](size_t j, double score) {
            if (heap.offer({score, base + j}) && heap.full()) threshold.raise(heap.min_score());
        };
        auto read = [&](size_t j, Text& t) -> bool {
            if constexpr (std::is_same_v<std::invoke_result_t<TextAt&, size_t, Text&>, bool>) {
                return text(j, t);
            } else {
                const Read got = text(j, t);
                // A missing choice's 0.0 enters only while the threshold is 0.
                if (got == Read::Missing && !(threshold.load() > 0.0)) keep(j, 0.0);
                return got == Read::Text;
            }
        };
        ScoreScratch scratch;
        if (lanes) {
            ratio_run(
                profile, r.selector == ScorerType::QRatio, begin, end,
                [&](size_t j, std::span<const uint8_t>& c) {
                    tick();
                    Text t;
                    if (!read(j, t)) return false;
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
                if (!read(j, t)) continue;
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
    // the objects are fetched ahead and `stop` is polled between runs.
    void finish(const std::function<PyObject*(size_t)>& obj_at, Entries& out, parallel::Stop& stop) {
        const auto& b = best();
        out.v.reserve(b.size());
        parallel::Ticker tick(stop, 4096);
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
    table.fill(r.choices);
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

void pool_list(const Request& r, const QueryProfile& profile, Entries& out) {
    ListSearch search(r, profile);
    released_list(r, search, out);
}

// The pool scores the list as it stands, reading its items in place, while
// the calling thread keeps the lock: no reference needs taking as long as
// no Python code runs, so the loop polls a stop of its own that runs none.
// For calls whose scoring is short, so that the lock is not kept from
// other threads for long; one that runs on to that stop's first check
// (mis-estimated: long texts, say) ends there and goes on with the lock
// released and references taken, for the pieces it has not done (a piece
// cut short is done again).
void held_list(const Request& r, const QueryProfile& profile, Entries& out) {
    PyObject* list = r.choices;
    const auto n = static_cast<size_t>(PyList_GET_SIZE(list));
    ListSearch search(r, profile);
    const size_t grain = search.grain();
    std::vector<uint8_t> done(n / grain + 1, 0);
    std::mutex m;
    std::vector<size_t> later;
    parallel::Stop in_place(&parallel::Stop::end_at_first_check, nullptr);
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

#ifdef PYPY_VERSION
// Under PyPy, a list this long that C code does not yet read in place is
// read through cabi::pypy_pack_texts, a slice at a time, instead of being
// made readable from C in one step no signal cuts (2-3 s for 2M texts).
inline constexpr size_t kPackedMin = 32768;

// The result list of a search over a packed list, from its best entries.
template <class Best>
Result<std::optional<Ref>> packed_answer(const cabi::PackedTexts& packed, const Best& best) {
    std::vector<double> scores(best.size());
    std::vector<uint64_t> indices(best.size());
    for (size_t i = 0; i < best.size(); ++i) {
        scores[i] = best[i].score;
        indices[i] = best[i].index;
    }
    SV_TRY(Ref list, cabi::pypy_packed_result(packed, scores.data(), indices.data(), best.size()));
    return std::optional<Ref>(std::move(list));
}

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
    ListSearch search(r, profile);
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
    return packed_answer(*packed, search.best());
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
        } else if (road == ListRoad::Held) {
            held_list(r, *profile, entries);
        } else if (n >= kParallelMin) {
            caller_list(r, *profile, entries);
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
        SV_TRY(Ref processed, py::call_one(r.processor, r.query));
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
// A query beyond ASCII
//
// A text query beyond ASCII takes the general road; this road gives its
// answers without the scorer's Python side wherever none is needed. An exact
// `str` or `bytes` choice is read in place and scored as the scorer's Python
// function scores it (score_text); a missing one (None, a NaN float, the
// text "<NA>") scores 0.0, as there. Any other item (a subclass, a number, a
// list, a text holding a lone surrogate) is scored by the general road's own
// scoring, in its turn, so that its error is raised at the same item, after
// the same items were read. The choices between two such items are read
// into a table, a run at a time, and scored into bounded heaps, on the pool
// when the run is long enough. The general road's sort is stable: its order
// is by score and then by position, which the heaps keep.
//
// Items in use must outlive any Python code that runs meanwhile: a signal
// handler run by a poll, or another thread while the lock is released, may
// change the container and drop them. A run whose scoring is short keeps
// the lock and borrows the items of a list or tuple, as the fast road's held
// list does; before the call's check may run a handler, it takes a
// reference to each (a `py::Interrupt::Pin`). A longer run takes its references as it is
// read and is scored with the lock released. Items from an iterator come
// with their references.

namespace wide {

// Items read before a run is scored: a table of two megabytes at most.
inline constexpr size_t kRunMax = size_t{1} << 16;
inline constexpr uint32_t kPollEvery = 4096;

enum class Kind { Text, Missing, Python };

// How the general road's scorer takes `obj`, where that needs no Python
// code: a choice to score (its text in `t`) or a missing one. Anything else
// needs the scorer's Python side. Under CPython it only reads, so the pool
// may run it while the calling thread holds the lock.
Kind kind_of(PyObject* obj, Text& t) noexcept {
    if (obj == Py_None) return Kind::Missing;
    if (PyUnicode_CheckExact(obj)) {
#ifndef PYPY_VERSION
        if (!PyUnicode_IS_READY(obj)) return Kind::Python;  // its canonical form needs the interpreter
#endif
        if (!choice_text(obj, t)) return Kind::Python;  // a lone surrogate: the scorer raises
        if (t.size == 4 && t.form == Form::Ascii && std::memcmp(t.data, "<NA>", 4) == 0) return Kind::Missing;
        return Kind::Text;
    }
    if (PyBytes_CheckExact(obj)) {
        t = {PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)), Form::Raw};
        return Kind::Text;
    }
    if (PyFloat_CheckExact(obj) && std::isnan(PyFloat_AS_DOUBLE(obj))) return Kind::Missing;
    return Kind::Python;
}

// One item of a run: a choice to score, or a missing one (no text). Plain
// data, so that a run's table is not cleared before it is written: 65,536
// slots are two megabytes of stores.
struct Slot {
    const void* data;
    size_t size;
    Form form;
    PyObject* obj;

    static Slot of(const Text& t, PyObject* o) noexcept { return {t.data, t.size, t.form, o}; }
    static Slot missing_item(PyObject* o) noexcept { return {nullptr, 0, Form::Raw, o}; }
    Text text() const noexcept { return {data, size, form}; }
    bool missing() const noexcept { return data == nullptr; }
};

// The slots of a run, their memory kept from run to run.
class Slots {
public:
    size_t size() const noexcept { return n_; }
    bool empty() const noexcept { return n_ == 0; }
    Slot& operator[](size_t i) noexcept { return buf_[i]; }
    const Slot& operator[](size_t i) const noexcept { return buf_[i]; }
    // `len` slots whose contents the caller writes.
    void set_size_for_overwrite(size_t len) {
        if (len > cap_) {
            buf_.reset();
            cap_ = 0;
            buf_ = std::make_unique_for_overwrite<Slot[]>(len);
            cap_ = len;
        }
        n_ = len;
    }
    void cut(size_t len) noexcept { n_ = std::min(n_, len); }
    void push_back(const Slot& s) {
        if (n_ == cap_) {
            const size_t cap = std::max<size_t>(64, 2 * cap_);
            auto bigger = std::make_unique_for_overwrite<Slot[]>(cap);
            if (n_ != 0) std::memcpy(bigger.get(), buf_.get(), n_ * sizeof(Slot));
            buf_ = std::move(bigger);
            cap_ = cap;
        }
        buf_[n_++] = s;
    }

private:
    std::unique_ptr<Slot[]> buf_;
    size_t n_ = 0, cap_ = 0;
};

// A run of items, held (`owned`: a reference of the run's own to each) or
// borrowed from a list or tuple while the lock is kept and no Python code
// runs.
class Run {
public:
    Run() = default;
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run() { release(); }

    // Takes over the reference.
    void push(const Slot& s) {
        try {
            v.push_back(s);
        } catch (...) {
            Py_DECREF(s.obj);
            throw;
        }
    }
    // Under the lock, before any Python code may run. Workers reading the
    // items meanwhile touch no reference count.
    void hold() noexcept {
        if (owned) return;
        for (size_t i = 0; i < v.size(); ++i) {
            if (i + kAhead < v.size()) prefetch_object(v[i + kAhead].obj, true);
            Py_INCREF(v[i].obj);
        }
        owned = true;
    }
    // Under the lock. No finaliser runs for these items (exact texts, byte
    // strings, floats, None).
    void release() noexcept {
        if (owned) drop(v);
        v.cut(0);
        owned = true;
    }

    // Reads the items of an exact list or tuple from position `from` into
    // the run, under the lock, with no poll (no Python code runs), up to the
    // first item that needs Python, which is left unread, or kRunMax items.
    // With `refs` each is held; otherwise borrowed. Returns the position
    // after the run. Long runs are read on the pool: on the calling thread
    // alone a list of short texts was read more slowly than it was scored.
    size_t fill(PyObject* seq, size_t from, bool refs) {
        const bool list = PyList_CheckExact(seq);
        const size_t n = static_cast<size_t>(list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq));
        const size_t len = std::min(kRunMax, n - std::min(from, n));
        v.set_size_for_overwrite(len);
        owned = refs;
        if (len == 0) return from;
#ifndef PYPY_VERSION
        PyObject* const* items = (list ? &PyList_GET_ITEM(seq, 0) : &PyTuple_GET_ITEM(seq, 0)) + from;
#else
        // Made readable from C by its first read (once per list), then read
        // in place.
        struct {
            PyObject* seq;
            bool list;
            size_t from;
            PyObject* operator[](size_t i) const noexcept {
                const auto k = static_cast<Py_ssize_t>(from + i);
                return list ? PyList_GET_ITEM(seq, k) : PyTuple_GET_ITEM(seq, k);
            }
        } items{seq, list, from};
#endif
        std::atomic<size_t> first_other{len};
        auto read = [&](size_t b, size_t e, bool on_pool) {
            for (size_t i = b; i < e; ++i) {
                // What follows an item that needs Python is read after it.
                if (i >= first_other.load(std::memory_order_relaxed)) {
                    for (; i < e; ++i) v[i].obj = nullptr;
                    return;
                }
                if (i + kAhead < e) prefetch_object(items[i + kAhead], refs);
                Text t;
                const Kind kind = kind_of(items[i], t);
                if (kind == Kind::Python) {
                    size_t cur = first_other.load(std::memory_order_relaxed);
                    while (i < cur && !first_other.compare_exchange_weak(cur, i, std::memory_order_relaxed)) {
                    }
                    for (; i < e; ++i) v[i].obj = nullptr;
                    return;
                }
                if (refs) {
#ifdef SV_POOL_REFCOUNTS
                    if (on_pool) pool_incref(items[i]);
                    else Py_INCREF(items[i]);
#else
                    Py_INCREF(items[i]);
#endif
                }
                v[i] = kind == Kind::Text ? Slot::of(t, items[i]) : Slot::missing_item(items[i]);
            }
            (void)on_pool;
        };
        // A list of items that each need Python makes runs of none: the
        // first items are read here before the pool is asked.
        const size_t head = std::min(len, kHead);
        read(0, head, false);
        size_t written = head;  // slots [0, written) set, null beyond the first item that needs Python
        if (head < len && first_other.load() == len) {
            written = len;
            if (len >= kPoolMin && parallel::num_threads() > 1 && pool_reads(refs)) {
                parallel::for_range(len - head, kGrain, 0,
                                    [&](size_t b, size_t e) { read(head + b, head + e, true); });
            } else {
                read(head, len, false);
            }
        }
        const size_t end = first_other.load();
        if (refs) {
            // Still in the container: never the last reference.
            for (size_t i = end; i < written; ++i)
                if (v[i].obj != nullptr) Py_DECREF(v[i].obj);
        }
        v.cut(end);
        return from + end;
    }

    Slots v;
    bool owned = true;

private:
    static constexpr size_t kPoolMin = 4096;
    static constexpr size_t kGrain = 2048;
    static constexpr size_t kHead = 64;
    // Whether the pool may read the items: it may not call into the
    // interpreter (PyPy makes its texts' UTF-8 forms on demand), and holds
    // items only where it may update their counts.
    static bool pool_reads([[maybe_unused]] bool refs) noexcept {
#if defined(PYPY_VERSION)
        return false;
#elif defined(SV_POOL_REFCOUNTS)
        return true;
#else
        return !refs;
#endif
    }
    static void drop(Slots& v) noexcept {
        drop_refs(v.size(), kGrain, kPoolMin, [&](size_t i) -> PyObject*& { return v[i].obj; });
    }
};

// The items in the order of the general road's iterator. An exact list or
// tuple is read by position, its size read afresh for every run and item,
// as its iterator reads it.
class Items {
public:
    static Result<Items> open(PyObject* choices) noexcept {
        Items items;
        if (PyList_CheckExact(choices) || PyTuple_CheckExact(choices)) {
            items.seq_ = choices;
            return items;
        }
        SV_TRY(items.it_, py::check(PyObject_GetIter(choices)));
        return items;
    }
    bool done() const noexcept { return done_; }
    // Items of a list or tuple left to read; 0 for an iterator.
    size_t left() const noexcept { return seq_ == nullptr ? 0 : size() - std::min(at_, size()); }

    // Reads the next run, up to the first item that needs Python (returned,
    // or for a list or tuple read by next() afterwards), the end, or kRunMax
    // items; `index` counts the items read. With `borrow` the items of a
    // list or tuple are borrowed.
    Result<Ref> fill(Run& run, uint64_t& index, bool borrow, py::Interrupt& interrupt) {
        if (seq_ != nullptr) {
            const size_t len = std::min(kRunMax, left());
            const size_t end = run.fill(seq_, at_, !borrow);
            index += end - at_;
            at_ = end;
            done_ = at_ >= size();
            pending_ = !done_ && run.v.size() < len;
            return Ref();
        }
        while (run.v.size() < kRunMax) {
            // A signal handler may run here: every item read so far is held.
            if (index % kPollEvery == kPollEvery - 1) SV_CHECK(interrupt.poll());
            PyObject* raw = PyIter_Next(it_.get());
            if (raw == nullptr) {
                if (PyErr_Occurred()) return py::Error::fetch();
                done_ = true;
                return Ref();
            }
            Ref item = Ref::steal(raw);
            Text t;
            const Kind kind = kind_of(item.get(), t);
            if (kind == Kind::Python) return item;
            PyObject* obj = item.release();
            run.push(kind == Kind::Text ? Slot::of(t, obj) : Slot::missing_item(obj));
            ++index;
        }
        return Ref();
    }
    // The item of a list or tuple that stopped the last run, read now;
    // none when there was none or the list has shrunk since.
    Ref pending() noexcept {
        if (!std::exchange(pending_, false)) return Ref();
        if (at_ >= size()) {
            done_ = true;
            return Ref();
        }
        Ref item = Ref::borrow(item_at(at_++));
        done_ = at_ >= size();
        return item;
    }

private:
    size_t size() const noexcept {
        return static_cast<size_t>(PyList_CheckExact(seq_) ? PyList_GET_SIZE(seq_) : PyTuple_GET_SIZE(seq_));
    }
    PyObject* item_at(size_t i) const noexcept {
        const auto k = static_cast<Py_ssize_t>(i);
        return PyList_CheckExact(seq_) ? PyList_GET_ITEM(seq_, k) : PyTuple_GET_ITEM(seq_, k);
    }

    PyObject* seq_ = nullptr;  // an exact list or tuple, held by the call
    size_t at_ = 0;
    Ref it_;
    bool pending_ = false;
    bool done_ = false;
};

// The entries kept so far, each with its own reference.
class Kept {
public:
    explicit Kept(uint64_t limit) noexcept : limit_(limit) {}
    // Drops all but the first `limit` in result order, once there are more.
    // May run finalisers: never while a run borrows its items.
    void trim() {
        if (entries.v.size() > limit_) finish();
    }
    // Orders the entries best first and keeps the first `limit`.
    void finish() {
        auto& v = entries.v;
        sort_best_first(std::span<Entry>(v), [](const Entry& e) { return Scored{e.score, e.index}; });
        if (v.size() <= limit_) return;
        const auto cut = v.begin() + static_cast<ptrdiff_t>(limit_);
        std::vector<Entry> dropped(cut, v.end());
        v.erase(cut, v.end());
        for (Entry& e : dropped) Py_DECREF(e.obj);
    }
    // Items that need the scorer's Python side are kept one by one; a long
    // stretch of them is cut now and then.
    void add_other(double score, uint64_t index, PyObject* obj) {
        entries.add_owned(score, index, obj);
        if (entries.v.size() > 2 * std::min<uint64_t>(limit_, kRunMax) + 64) trim();
    }
    // The lowest score that can still enter the result: `start`, or the
    // lowest kept score while exactly `limit` entries are kept.
    double threshold(double start) const noexcept {
        const auto& v = entries.v;
        if (limit_ == 0 || v.size() != limit_) return start;
        double low = v.front().score;
        for (const Entry& e : v) low = std::min(low, e.score);
        return std::max(start, low);
    }
    Entries entries;

private:
    uint64_t limit_;
};

// Whether the next run of a list or tuple, `left` items long, is scored
// with the lock kept and its items borrowed: when that holds the lock no
// longer than the fast road's held list does.
bool borrows(const Request& r, size_t left) noexcept {
#ifdef SV_HELD_LIST
    const double work = static_cast<double>(std::min(kRunMax, left)) * scorer_row(r.selector).cost_ns;
    return work / static_cast<double>(parallel::num_threads()) < kHoldNs;
#else
    (void)r;
    (void)left;
    return false;
#endif
}

// The entries of `slots` (positions from `base`) that may enter the result,
// at or above `threshold`. Scored with the lock kept when `borrowed` is the
// run of borrowed items, or when short; else with the lock released, which
// only slots whose memory no Python object can change allow.
std::vector<Scored> search_run(const Request& r, const QueryProfile& profile, const Slots& slots, uint64_t base,
                               double threshold, Run* borrowed) {
    const size_t n = slots.size();
    if (n == 0 || r.limit == 0) return {};
    ListSearch search(r, profile, threshold, base);
    const bool pool = static_cast<double>(n) * scorer_row(r.selector).cost_ns >= kPoolWorkNs;
    auto piece = [&](size_t b, size_t e, parallel::Stop& stop) {
        search.piece(b, e, stop, [&](size_t j, Text& t) {
            if (j + kAhead < e) __builtin_prefetch(slots[j + kAhead].data);
            const Slot& s = slots[j];
            if (s.missing()) return Read::Missing;
            t = s.text();
            return Read::Text;
        });
    };
    if (borrowed != nullptr) {
        py::Interrupt::Pin pin(
            *r.interrupt,
            [](void* run) noexcept -> py::Status {
                static_cast<Run*>(run)->hold();
                return py::ok();
            },
            borrowed);
        parallel::Stop& stop = *r.interrupt;
        parallel::for_range(n, pool ? search.grain() : n, 0, stop, [&](size_t b, size_t e) { piece(b, e, stop); });
    } else if (!pool) {
        piece(0, n, *r.interrupt);
    } else {
        py::AllowThreads nogil(*r.interrupt);
        parallel::Stop& stop = *r.interrupt;
        parallel::for_range(n, search.grain(), 0, stop, [&](size_t b, size_t e) { piece(b, e, stop); });
    }
    return std::move(search.merged);
}

// Scores a run into `kept` (trimmed before the run was read).
void score_run(const Request& r, const QueryProfile& profile, Run& run, uint64_t base, Kept& kept) {
    const auto found = search_run(r, profile, run.v, base, kept.threshold(start_threshold(r.cutoff)),
                                  run.owned ? nullptr : &run);
    kept.entries.v.reserve(kept.entries.v.size() + found.size());
    for (const Scored& s : found) kept.entries.add(s.score, s.index, run.v[s.index - base].obj);
}

// An item that needs the scorer's Python side, as the general road scores it.
py::Status score_other(const Request& r, Ref item, uint64_t index, Kept& kept) {
    SV_TRY(const double score, fuzz::run_scorer(scorer_row(r.selector).step, r.query, item.get(), nullptr, r.cutoff));
    if (r.cutoff && !std::isnan(*r.cutoff) && !(score >= *r.cutoff)) return py::ok();
    kept.add_other(score, index, item.release());
    return py::ok();
}

#ifdef PYPY_VERSION
// Under PyPy, a long list that C code does not yet read in place is read
// through cabi::pypy_pack_texts, as the fast road reads it (packed_road),
// instead of being made readable from C in one step no signal cuts (2-3 s
// for 2M texts). std::nullopt when it must be read in place: it cannot be
// packed, a text holds a NUL of its own, or an item needs the scorer's
// Python side.

// The lowest score that can still enter the result, `best` holding the
// best so far in order.
double threshold_of(const std::vector<Scored>& best, uint64_t limit, double start) noexcept {
    if (limit == 0 || best.size() < limit) return start;
    return std::max(start, best[static_cast<size_t>(limit) - 1].score);
}
// Adds a run's entries to the best so far: kept in order and cut to
// `limit` (without a limit, all are kept and ordered at the end).
void keep_best(std::vector<Scored>& best, const std::vector<Scored>& found, uint64_t limit) {
    best.insert(best.end(), found.begin(), found.end());
    if (limit == kNoLimit) return;
    sort_best_first(std::span<Scored>(best));
    if (best.size() > limit) best.resize(static_cast<size_t>(limit));
}

Result<std::optional<Ref>> packed(const Request& r, const QueryProfile& profile) {
    SV_TRY(auto packed, cabi::pypy_pack_texts(r.choices));
    if (!packed) return std::optional<Ref>();
    cabi::MissingItems missing;
    if (!packed->is_bytes) {
        SV_TRY(missing, cabi::pypy_missing_items(*packed));
        if (missing.first_other) return std::optional<Ref>();
    }
    // Every item the pack passed over must be a missing one.
    if (!std::includes(missing.missing.begin(), missing.missing.end(), packed->skipped.begin(),
                       packed->skipped.end()))
        return std::optional<Ref>();
    const double start = start_threshold(r.cutoff);
    std::vector<Scored> best;
    Slots slots;
    size_t total = 0;
    for (const auto& blob : packed->blobs) total += blob.items;
    slots.set_size_for_overwrite(std::min(kRunMax, total));
    slots.cut(0);
    auto skip = missing.missing.begin();
    uint64_t index = 0;
    for (const auto& blob : packed->blobs) {
        const char* s = blob.data;
        const char* const end = s + blob.size;
        for (size_t i = 0; i < blob.items; ++i) {
            const auto* e = static_cast<const char*>(std::memchr(s, 0, static_cast<size_t>(end - s)));
            if ((e == nullptr) != (i + 1 == blob.items)) return std::optional<Ref>();  // a NUL of a text's own
            if (e == nullptr) e = end;
            const auto n = static_cast<size_t>(e - s);
            const Text t{s, n, packed->is_bytes ? Form::Raw : types::is_ascii(s, n) ? Form::Ascii : Form::Utf8};
            const bool miss = (skip != missing.missing.end() && *skip == index) ||
                              (t.form == Form::Ascii && n == 4 && std::memcmp(s, "<NA>", 4) == 0);
            if (skip != missing.missing.end() && *skip == index) ++skip;
            slots.push_back(miss ? Slot::missing_item(nullptr) : Slot::of(t, nullptr));
            s = e + 1;
            if (slots.size() == kRunMax) {
                const uint64_t base = index + 1 - slots.size();
                auto found = search_run(r, profile, slots, base, threshold_of(best, r.limit, start), nullptr);
                keep_best(best, found, r.limit);
                slots.cut(0);
            }
            ++index;
        }
    }
    auto found = search_run(r, profile, slots, index - slots.size(), threshold_of(best, r.limit, start), nullptr);
    keep_best(best, found, r.limit);
    sort_best_first(std::span<Scored>(best));
    return packed_answer(*packed, best);
}
#endif

}  // namespace wide

Result<Ref> wide_road(const Request& r, Text query) {
    const auto profile = std::make_unique<QueryProfile>(query, r.selector);
#ifdef PYPY_VERSION
    if (PyList_CheckExact(r.choices) && static_cast<size_t>(PyList_GET_SIZE(r.choices)) >= kPackedMin) {
        SV_TRY(auto packed, wide::packed(r, *profile));
        if (packed) return std::move(*packed);
    }
#endif
    SV_TRY(wide::Items items, wide::Items::open(r.choices));
    wide::Kept kept(r.limit);
    wide::Run run;
    uint64_t index = 0;
    while (!items.done()) {
        // Between runs nothing is borrowed: a signal handler may run. (A
        // borrowed run shorter than the stop's interval polls nothing.)
        SV_CHECK(r.interrupt->poll());
        kept.trim();
        const uint64_t base = index;
        SV_TRY(Ref other, items.fill(run, index, wide::borrows(r, items.left()), *r.interrupt));
        wide::score_run(r, *profile, run, base, kept);
        run.release();
        if (!other) other = items.pending();
        if (other) SV_CHECK(wide::score_other(r, std::move(other), index++, kept));
    }
    kept.finish();
    return to_result(kept.entries.v, r.limit, *r.interrupt);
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
        return py::Error::from_native();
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
