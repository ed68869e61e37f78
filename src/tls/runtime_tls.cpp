#include "tls/runtime_tls.hpp"

#include <cxxabi.h>
#include <link.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>

namespace tls {
namespace {

// The size of the runtime's thread-local block: the size of the thread-local
// segment of the library that defines __cxa_get_globals. 32 bytes where it
// cannot be found (libstdc++ since long: the exception state and two
// pointers of std::call_once).
size_t find_block_size() noexcept {
    struct Search {
        uintptr_t address;
        size_t size;
    } search{reinterpret_cast<uintptr_t>(&abi::__cxa_get_globals), 0};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) noexcept -> int {
            auto* s = static_cast<Search*>(data);
            bool holds = false;
            size_t tls = 0;
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
                if (ph.p_type == PT_LOAD && s->address >= begin && s->address - begin < ph.p_memsz) holds = true;
                if (ph.p_type == PT_TLS) tls = ph.p_memsz;
            }
            if (!holds) return 0;
            s->size = tls;
            return 1;
        },
        &search);
    return search.size != 0 ? search.size : 32;
}

size_t block_size() noexcept {
    static std::atomic<size_t> size{0};
    size_t n = size.load(std::memory_order_relaxed);
    if (n == 0) {
        n = find_block_size();
        size.store(n, std::memory_order_relaxed);
    }
    return n;
}

}  // namespace

namespace detail {

bool take_runtime_block() noexcept {
    void* room = std::malloc(block_size());
    if (room == nullptr) return false;
    std::free(room);
    [[maybe_unused]] volatile int taken = std::uncaught_exceptions();  // declared pure: kept by the volatile
    runtime_block_taken = true;
    return true;
}

}  // namespace detail
}  // namespace tls
