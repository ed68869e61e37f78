#include <sys/mman.h>

#include <cstring>

#include <gtest/gtest.h>

#include "utils/huge_pages.hpp"

namespace {

// A fresh anonymous mapping, as a large allocation of the C library or of
// PyPy's collector gets.
struct Mapping {
    explicit Mapping(size_t n) : bytes(n) {
        void* m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        p = m == MAP_FAILED ? nullptr : static_cast<char*>(m);
    }
    ~Mapping() {
        if (p) munmap(p, bytes);
    }
    char* p;
    size_t bytes;
};

TEST(HugePages, FindsTheMappingThatStartsWithTheMarker) {
    constexpr size_t kBytes = size_t{32} << 20;
    Mapping a(kBytes), b(kBytes);
    ASSERT_TRUE(a.p && b.p);
    const uint64_t marker = 0x3ff3b1c2d3e4f506u, other = 0x3ff3b1c2d3e4f507u;
    std::memcpy(b.p + 32, &marker, sizeof marker);
    std::memcpy(a.p + 32, &other, sizeof other);

    // The kernel may merge the two mappings into one: only the marked
    // memory is taken, never its neighbour.
    const size_t wanted = kBytes - 4096;
    const utils::HugeRange r = utils::ask_for_huge_pages_marked(marker, wanted);
    const auto begin = reinterpret_cast<uintptr_t>(b.p) + 32;
    if (r.begin == r.end) GTEST_SKIP() << "this system refuses huge pages";
    EXPECT_GE(r.begin, begin);
    EXPECT_LE(r.end, begin + wanted);
    EXPECT_EQ(r.begin % (uintptr_t{2} << 20), 0u);
    EXPECT_GT(r.end, r.begin);
    // The memory reads as it was written, faulted in or not.
    utils::fault_in_on_pool(r);
    uint64_t back;
    std::memcpy(&back, b.p + 32, sizeof back);
    EXPECT_EQ(back, marker);
    EXPECT_EQ(b.p[kBytes - 1], 0);
}

TEST(HugePages, NothingWithoutTheMarkerOrBelowTheSize) {
    constexpr size_t kBytes = size_t{32} << 20;
    Mapping a(kBytes);
    ASSERT_TRUE(a.p);
    const uint64_t marker = 0x3ff0aaaabbbbcccdu;
    EXPECT_EQ(utils::ask_for_huge_pages_marked(marker, kBytes).end, 0u);
    std::memcpy(a.p, &marker, sizeof marker);
    // A mapping smaller than asked for is not the one.
    EXPECT_EQ(utils::ask_for_huge_pages_marked(marker, kBytes * 2).end, 0u);
    // Too small to be worth asking.
    EXPECT_EQ(utils::ask_for_huge_pages(a.p, 4096).end, 0u);
}

TEST(HugePages, GivingBackFreesTheWholePagesInsideTheRangeOnly) {
    constexpr size_t kPage = 4096, kBytes = 16 * kPage;
    Mapping a(kBytes);
    ASSERT_TRUE(a.p);
    std::memset(a.p, 0x5a, kBytes);
    // From inside page 1 to inside page 9: pages 2 to 8 are whole.
    utils::give_back_pages(a.p + kPage + 100, 8 * kPage);
    for (size_t page = 0; page < 16; ++page) {
        const bool freed = page >= 2 && page <= 8;
        for (size_t at : {size_t{0}, kPage / 2, kPage - 1}) {
            EXPECT_EQ(a.p[page * kPage + at], freed ? 0 : 0x5a) << page << " " << at;
        }
    }
    // Less than a page inside: nothing.
    utils::give_back_pages(a.p + 12 * kPage + 1, kPage);
    EXPECT_EQ(a.p[12 * kPage], 0x5a);
    EXPECT_EQ(a.p[13 * kPage - 1], 0x5a);
}

}  // namespace
