// Run-time borrow checking of class instances. A method that mutates an
// instance takes it exclusively; a reading method shares it. A call that
// re-enters the same instance (through a processor callback, say) while
// another call holds it gets a RuntimeError instead of seeing half-changed
// native state. The flag is only touched with the interpreter lock held.
#pragma once
#include <cstdint>

#include "py/error.hpp"

namespace py {

class BorrowFlag {
public:
    class Shared {
    public:
        explicit Shared(BorrowFlag* f) noexcept : f_(f) {}
        Shared(Shared&& o) noexcept : f_(o.f_) { o.f_ = nullptr; }
        Shared(const Shared&) = delete;
        ~Shared() {
            if (f_) --f_->state_;
        }

    private:
        BorrowFlag* f_;
    };
    class Exclusive {
    public:
        explicit Exclusive(BorrowFlag* f) noexcept : f_(f) {}
        Exclusive(Exclusive&& o) noexcept : f_(o.f_) { o.f_ = nullptr; }
        Exclusive(const Exclusive&) = delete;
        ~Exclusive() {
            if (f_) f_->state_ = 0;
        }

    private:
        BorrowFlag* f_;
    };

    Result<Shared> shared() noexcept {
        if (state_ < 0) return Error::make(PyExc_RuntimeError, "Already mutably borrowed");
        ++state_;
        return Shared(this);
    }
    Result<Exclusive> exclusive() noexcept {
        if (state_ != 0) return Error::make(PyExc_RuntimeError, "Already borrowed");
        state_ = -1;
        return Exclusive(this);
    }

private:
    int64_t state_ = 0;  // > 0: shared count; -1: held exclusively
};

}  // namespace py
