/*
 * Keeps the table of plain C entry points and turns UTF-8 text into the sequence form the scorers
 * take. Each Registration, built while the library loads, appends a name, result kind and address
 * to a fixed-size table; sorvane_entries hands that table's array and count to callers.
 * seq_from_utf8 borrows pure-ASCII bytes as they are and otherwise decodes into owned code points,
 * refusing malformed input.
 */
#include <array>
#include <cstdlib>

#include "cabi/plain.hpp"

namespace cabi {
namespace {

// Filled by the registrations while the library loads, before any caller
// can ask; never changed afterwards. Room for every per-pair function with
// plenty to spare: running out is a build mistake, caught at load.
constexpr size_t kCapacity = 256;
struct Table {
    std::array<sorvane_entry, kCapacity> entries{};
    size_t count = 0;
};

// A function-local static is built on first use, so a registration in any other file finds the
// table ready whatever the order of static initialisation.
Table& table() noexcept {
    static Table t;
    return t;
}

}  // namespace

Registration::Registration(const char* name, bool returns_double, const void* fn) noexcept {
    Table& t = table();
    if (t.count == kCapacity) std::abort();
    t.entries[t.count++] = {name, returns_double ? 1 : 0, fn};
}

bool seq_from_utf8(const char* text, size_t n, types::Seq& out) {
    if (types::is_ascii(text, n)) {
        out = types::Seq::borrow_bytes(reinterpret_cast<const uint8_t*>(text), n);
        return true;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    std::vector<uint32_t> v;
    v.reserve(n);
    for (size_t i = 0; i < n;) {
        const uint32_t c0 = p[i];
        uint32_t c;
        size_t len;
        uint32_t min;
        if (c0 < 0x80) {
            v.push_back(c0);
            ++i;
            continue;
        } else if (c0 >= 0xC2 && c0 < 0xE0) {
            c = c0 & 0x1F, len = 2, min = 0x80;
        } else if (c0 >= 0xE0 && c0 < 0xF0) {
            c = c0 & 0x0F, len = 3, min = 0x800;
        } else if (c0 >= 0xF0 && c0 < 0xF5) {
            c = c0 & 0x07, len = 4, min = 0x10000;
        } else {
            return false;
        }
        // Written as n - i rather than i + len so the sum cannot overflow.
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            const uint32_t cc = p[i + k];
            if ((cc & 0xC0) != 0x80) return false;
            c = (c << 6) | (cc & 0x3F);
        }
        // E0 80 80 decodes to 0, below the 0x800 minimum, so overlong three- and four-byte forms
        // and surrogates are refused.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return false;
        v.push_back(c);
        i += len;
    }
    // `out` is assigned only after the whole text decodes; on any failure it is left untouched.
    out = types::Seq::own_chars(std::move(v));
    return true;
}

}  // namespace cabi

extern "C" const sorvane_entry* sorvane_entries(size_t* count) noexcept {
    const cabi::Table& t = cabi::table();
    *count = t.count;
    return t.entries.data();
}
