// The byte fast road of the extract functions: a byte string or pure-ASCII
// text query, a built-in scorer, no processor. The query is prepared once
// (QueryProfile); each choice is read in place, straight from the container,
// scored if it is a byte string or a text, passed over otherwise. By the
// container: a list of more than 31 choices takes one of the list roads
// (list_roads_py.cpp; under PyPy a long exact list tries PyPy's packed road
// first); shorter lists, tuples and a dict's values are scanned here on the
// calling thread by a visitor that keeps the best (SingleBest, HeapScan) or
// every choice at or above the cutoff (Collect); any other iterable is read
// through its iterator.
//
// A list's or dict's items are borrowed: the scans read them in place until
// the call's first check pins them (held_refs_py.hpp), so that no borrowed
// item is read after a check that can run Python code, and a visitor takes
// its own reference to every choice it keeps and returns those objects. Nothing here goes back to the container
// by index: a finaliser run by any release of a reference, or a signal
// handler run by a check, may have changed it meanwhile.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "batch/choice_view_py.hpp"
#include "batch/extract/entries_py.hpp"
#include "batch/extract/held_refs_py.hpp"
#include "batch/extract/request_py.hpp"
#include "batch/extract/roads_py.hpp"
#include "batch/query_profile.hpp"
#include "batch/topk.hpp"
#include "parallel/stop.hpp"
#include "py/interrupt.hpp"

namespace process::extract {
namespace {

using py::Ref;
using py::Result;

// Lists longer than this go to the pool when their scoring is long enough.
inline constexpr Py_ssize_t kParallelMin = 32;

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

// The sequential scans. They poll the call's stop every kScanTick items,
// and the scorers poll it inside one pair of long texts; a stop unwinds
// them with parallel::Stopped, the visitors' destructors releasing what
// they hold.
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

}  // namespace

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

}  // namespace process::extract
