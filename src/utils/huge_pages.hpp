// Huge pages for large, freshly made arrays.
//
// The first write to each page of a new mapping is a page fault; with 4 KB
// pages a result of hundreds of megabytes pays hundreds of thousands of them,
// most of the cost of the whole call on a machine where faults are dear.
// Where the system gives transparent huge pages on request only ("madvise"),
// asking for them makes that 512 times fewer faults. Both calls are hints:
// nothing changes where the system refuses, and a failure is ignored.
#pragma once
#include <cstddef>
#include <cstdint>

namespace parallel {
class Stop;
}

namespace utils {

// Below a few huge pages the faults saved do not pay for asking.
inline constexpr size_t kHugePagesWorthBytes = size_t{8} << 20;

// The whole 2 MB stretches of [p, p + bytes) that huge pages were asked for
// (empty when the range is too small for them to matter, or refused).
struct HugeRange {
    uintptr_t begin = 0, end = 0;
};

// Asks huge pages for the whole 2 MB stretches of [p, p + bytes) when the
// range is large enough for them to matter.
HugeRange ask_for_huge_pages(void* p, size_t bytes) noexcept;

// Faults in the pages of `range` on the pool, before the caller's single
// thread writes them: zeroing (and, for huge pages, compacting) memory then
// runs on every worker instead of in the writer's path. Where the system
// cannot do it, the pages fault in when written, as without the call. Keeps
// no lock of the caller's: it may run with the interpreter lock released.
// With a stop, ends early once the stop is requested (the first faults of a
// process's life can take a few hundred milliseconds for a large range).
void fault_in_on_pool(HugeRange range, parallel::Stop* stop = nullptr) noexcept;

// Gives the whole pages inside [p, p + bytes) back to the system, for a large
// array whose front the caller has read for the last time: its pages are
// freed now, a little at a time, instead of all at once when the array is
// freed (the release of a gigabyte takes a tenth of a second or more, and a
// stopped call would wait for it). The pages read as zeros afterwards.
void give_back_pages(const void* p, size_t bytes) noexcept;

// For memory that code we do not control maps (PyPy's list storage, whose
// address the module never sees): huge pages for the `bytes` that start
// with the 8 bytes of `marker`, a value the caller has just written at the
// start of that memory, found in the first page of an anonymous mapping
// (pick the marker at random: no other mapping may start with it). Empty
// when none does, or where the mappings cannot be read.
HugeRange ask_for_huge_pages_marked(uint64_t marker, size_t bytes) noexcept;

}  // namespace utils
