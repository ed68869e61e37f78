// Held references of the extract roads: references taken and dropped for
// many choices at once (on the pool's workers where the interpreter allows
// it, HeldRefs, drop_refs), and the items of a list or a dict read in place
// until the call's first check pins them (ListInPlace, DictValuesInPlace).
// The objects of a long list are fetched ahead (prefetch_object): each is a
// cache miss of its own.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "parallel/pool.hpp"
#include "py/error.hpp"
#include "py/interrupt.hpp"
#include "py/python.hpp"
#include "utils/huge_pages.hpp"

namespace process::extract {

// References to many choices are taken and dropped on the pool where the
// interpreter allows it (see list_roads_py.cpp).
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
// road polls a stop that runs no Python code instead (held_list in
// list_roads_py.cpp).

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

}  // namespace process::extract
