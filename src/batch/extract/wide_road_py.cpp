// The road of a text query beyond ASCII: an exact `str` query beyond ASCII
// (without a lone surrogate), a built-in scorer, neither processor nor
// scorer object. It gives the general road's answers without the scorer's
// Python side wherever none is needed. An exact `str` or `bytes` choice is
// read in place and scored as the scorer's Python function scores it
// (score_text); a missing one (None, a NaN float, the text "<NA>") scores
// 0.0, as there. Any other item (a subclass, a number, a list, a text holding
// a lone surrogate) is scored by the general road's own scoring, in its turn,
// so that its error is raised at the same item, after the same items were
// read. The choices between two such items are read into a table, a run at a
// time, and scored by the list search (list_search_py.hpp), on the pool when
// the run is long enough. The general road's sort is stable: its order is by
// score and then by position, which the heaps keep.
//
// Items in use must outlive any Python code that runs meanwhile: a signal
// handler run by a poll, or another thread while the lock is released, may
// change the container and drop them. So a borrowed item is never read after
// a check that can run Python code: a run whose scoring is short keeps the
// lock and borrows the items of a list or tuple, as the byte fast road's held
// list does, and before the call's check may run a handler it takes a
// reference to each (a `py::Interrupt::Pin`); a longer run takes its
// references as it is read and is scored with the lock released; items from
// an iterator come with their references. A list or tuple is read by
// position as its iterator reads it, each item once and in order, the size
// read afresh: the road never goes back by index to an item read before, and
// every entry it keeps holds its own reference.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "batch/choice_view_py.hpp"
#include "batch/extract/entries_py.hpp"
#include "batch/extract/held_refs_py.hpp"
#include "batch/extract/list_search_py.hpp"
#include "batch/extract/roads_py.hpp"
#include "batch/scorer_table.hpp"
#include "batch/topk.hpp"
#include "parallel/pool.hpp"
#include "parallel/stop.hpp"
#include "py/allow_threads.hpp"
#include "scorers/scorers_py.hpp"
#include "types/seq.hpp"

namespace process::extract {
namespace {

using py::Ref;
using py::Result;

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
// through cabi::pypy_pack_texts, as PyPy's packed road reads it,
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

}  // namespace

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

}  // namespace process::extract
