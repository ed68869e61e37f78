#include "utils/huge_pages.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "parallel/pool.hpp"

namespace utils {
namespace {

constexpr uintptr_t kHuge = uintptr_t{2} << 20;

uintptr_t hex_prefix(const char*& p, const char* end) {
    uintptr_t v = 0;
    for (; p < end; ++p) {
        const char c = *p;
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else break;
        v = v << 4 | d;
    }
    return v;
}

}  // namespace

HugeRange ask_for_huge_pages(void* p, size_t bytes) noexcept {
    if (bytes < kHugePagesWorthBytes) return {};
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
    if (end <= begin || madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) != 0) return {};
    return {begin, end};
}

void give_back_pages(const void* p, size_t bytes) noexcept {
    // The system's page, not 4 KiB: madvise rounds the length up to whole
    // pages, and scores past `bytes` must not be zeroed.
    static const uintptr_t kPage = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kPage - 1);
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void fault_in_on_pool(HugeRange range, parallel::Stop* stop) noexcept {
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older kernels refuse it
#endif
    const size_t pages = (range.end - range.begin) / kHuge;
    auto fault_in = [&](size_t b, size_t e) {
        (void)madvise(reinterpret_cast<void*>(range.begin + b * kHuge), (e - b) * kHuge, MADV_POPULATE_WRITE);
    };
    try {
        if (stop != nullptr) {
            parallel::for_range(pages, 4, 8, *stop, fault_in);
        } else {
            parallel::for_range(pages, 4, 8, fault_in);
        }
    } catch (...) {
        // A hint: the pages fault in when written. A stop (Stopped) is
        // left to the caller's own polls.
    }
}

HugeRange ask_for_huge_pages_marked(uint64_t marker, size_t bytes) noexcept {
    if (bytes < kHugePagesWorthBytes) return {};
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    try {
        char buf[1 << 15];
        for (;;) {
            const ssize_t got = read(fd, buf, sizeof buf);
            if (got <= 0) break;
            text.append(buf, static_cast<size_t>(got));
        }
    } catch (...) {
        text.clear();
    }
    close(fd);
    // Lines read "begin-end perms offset dev inode [path]"; anonymous memory
    // has inode 0 and no path. Its first page is read through the kernel,
    // which reports a mapping gone meanwhile instead of faulting.
    const pid_t self = getpid();
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const char* const line_end = std::find(p, end, '\n');
        const uintptr_t b = hex_prefix(p, line_end);
        uintptr_t e = 0;
        if (p < line_end && *p == '-') e = hex_prefix(++p, line_end);
        const std::string_view rest(p, static_cast<size_t>(line_end - p));
        p = line_end + (line_end < end);
        if (e <= b || e - b < bytes || rest.size() < 4 || rest.substr(1, 2) != "rw") continue;
        // The fields after " rw-p": offset, device, inode, path.
        size_t at = 5, field = 0;
        std::string_view inode, path;
        while (at < rest.size()) {
            while (at < rest.size() && rest[at] == ' ') ++at;
            const size_t start = at;
            while (at < rest.size() && rest[at] != ' ') ++at;
            const std::string_view word = rest.substr(start, at - start);
            if (field == 2) inode = word;
            else if (field == 3) path = rest.substr(start);
            if (field++ == 3) break;
        }
        if (inode != "0" || !path.empty()) continue;
        uint64_t head[512];
        iovec local{head, sizeof head}, remote{reinterpret_cast<void*>(b), sizeof head};
        const ssize_t got = process_vm_readv(self, &local, 1, &remote, 1, 0);
        if (got != static_cast<ssize_t>(sizeof head)) continue;
        const uint64_t* const at_marker = std::find(std::begin(head), std::end(head), marker);
        if (at_marker == std::end(head)) continue;
        // Only the marked memory: the kernel merges neighbouring mappings
        // into one line, and the rest of it is somebody else's.
        const uintptr_t start = b + static_cast<uintptr_t>(at_marker - head) * sizeof(uint64_t);
        if (e - start < bytes) continue;
        return ask_for_huge_pages(reinterpret_cast<void*>(start), bytes);
    }
    return {};
}

}  // namespace utils
