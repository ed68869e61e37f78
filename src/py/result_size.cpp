/*
 * Refuses result shapes that could never fit in this process, before any work is done.
 * memory_ceiling takes physical memory plus swap and lowers it to the address-space limit when one
 * is set. check_result_size compares the shape's byte cost against that ceiling. Both products
 * saturate at UINT64_MAX, so an overflowing shape reads as too large instead of wrapping to a
 * small number.
 */
#include "py/result_size.hpp"

#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <string>

namespace py {
namespace {

uint64_t sat_add(uint64_t a, uint64_t b) noexcept {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t sat_mul(uint64_t a, uint64_t b) noexcept {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace

uint64_t memory_ceiling() noexcept {
    uint64_t ceiling = UINT64_MAX;
    struct sysinfo info;
    if (sysinfo(&info) == 0) {
        // A mem_unit of zero counts as one byte. For example, totalram 1000 and totalswap 24 with
        // mem_unit 4096 give 1024 x 4096 = 4,194,304 bytes.
        const uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
        ceiling = sat_mul(sat_add(info.totalram, info.totalswap), unit);
    }
    struct rlimit limit;
    // If sysinfo failed, the ceiling is still UINT64_MAX here, and only a finite RLIMIT_AS can
    // lower it.
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < ceiling)
        ceiling = limit.rlim_cur;
    return ceiling;
}

Status check_result_size(uint64_t rows, uint64_t cols, uint64_t bytes_per_cell) noexcept {
    const uint64_t needed = sat_mul(sat_mul(rows, cols), bytes_per_cell);
    const uint64_t ceiling = memory_ceiling();
    if (needed <= ceiling) return ok();
    try {
        // UINT64_MAX marks a product that saturated, so its exact size is unknown and the message
        // says so.
        const std::string bytes = needed == UINT64_MAX ? "more than 2**64 - 1" : std::to_string(needed);
        return Error::make(PyExc_MemoryError, "a result of " + std::to_string(rows) + " x " + std::to_string(cols) +
                                                  " cells needs " + bytes + " bytes; this process can have at most " +
                                                  std::to_string(ceiling));
    } catch (...) {
        // Building the message allocates; if that fails, a plain MemoryError is returned in its
        // place.
        return Error::memory_error();
    }
}

}  // namespace py
