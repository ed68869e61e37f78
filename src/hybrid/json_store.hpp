// A compact, read-only store of JSON values, filled by streaming parse
// events and read in place.
//
// Model: null, boolean, string (UTF-8 bytes, escapes decoded), array,
// object, and numbers of three kinds held exactly as written: a non-negative
// integer (unsigned 64-bit), a negative integer (signed 64-bit), or a 64-bit
// float for anything with a fraction or an exponent or outside both integer
// ranges. Numbers beyond the float range are refused, so every number is
// finite. Text nested more than 127 arrays or objects deep is refused, as is
// a leading byte-order mark and anything but whitespace around the one value.
//
// Layout: every value is one 16-byte node, in one array shared by all the
// values of the store. A node holds its kind and a count (string length,
// array size, number of object members) in one word and a payload in the
// other: the boolean, the number's bits, a string's bytes (inline when they
// fit in eight bytes, else an offset into the store's byte arena), or the
// index of the first child. The children of a container are contiguous: an
// array's elements, or an object's members as (key, value) node pairs.
// A value is therefore reached without any pointer chasing but an index, and
// a five-member object of short strings and numbers costs 11 nodes and no
// arena bytes. Object keys longer than eight bytes are stored once per store
// (keys repeat across documents).
//
// Objects of metadata keep the last of repeated keys and sort their members
// by key bytes, so that a key is found by binary search. Filter texts are
// read with the members in text order and repeats kept: the filter reader
// must see a field given twice.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "parallel/stop.hpp"
#include "utils/keyed_hash.hpp"

namespace search::json {

enum class Kind : uint8_t { null, boolean, unsigned_int, signed_int, floating, string, array, object };

struct Node {
    uint64_t head;     // kind in the low 8 bits (with the inline flag), count above
    uint64_t payload;  // see the file comment

    static constexpr uint64_t kInline = 0x80;
    Kind kind() const noexcept { return static_cast<Kind>(head & 0x7f); }
    uint64_t count() const noexcept { return head >> 8; }
};

class Store;

// A value inside a store: the store and the node's index. Cheap to copy.
class Value {
public:
    Value() noexcept = default;
    Value(const Store* store, uint64_t index) noexcept : store_(store), index_(index) {}

    Kind kind() const noexcept { return node().kind(); }
    bool is_number() const noexcept {
        const Kind k = kind();
        return k == Kind::unsigned_int || k == Kind::signed_int || k == Kind::floating;
    }
    // The number as a 64-bit float (integers rounded to the nearest).
    double number() const noexcept;
    bool boolean() const noexcept { return node().payload != 0; }
    uint64_t as_unsigned() const noexcept { return node().payload; }
    int64_t as_signed() const noexcept { return static_cast<int64_t>(node().payload); }
    std::string_view string() const noexcept;
    // Arrays: number of elements; objects: number of members; strings: bytes.
    uint64_t size() const noexcept { return node().count(); }
    Value element(uint64_t i) const noexcept { return Value(store_, node().payload + i); }
    // Objects: key and value of member i.
    std::string_view key(uint64_t i) const noexcept { return Value(store_, node().payload + 2 * i).string(); }
    Value member(uint64_t i) const noexcept { return Value(store_, node().payload + 2 * i + 1); }
    // Objects of a sorted store: the member named `key`, if any.
    bool find(std::string_view key, Value& out) const noexcept;

    uint64_t index() const noexcept { return index_; }

private:
    const Node& node() const noexcept;
    const Store* store_ = nullptr;
    uint64_t index_ = 0;
};

class Store {
public:
    // Sorted: object members sorted by key, the last of repeated keys kept.
    explicit Store(bool sorted) noexcept : sorted_(sorted) {}

    // Reads one whole JSON text and appends its value; on success `root` is
    // its node index. On failure returns false with the reader's message in
    // `error`; the store then holds unspecified partial data and must be
    // discarded. Throws std::bad_alloc.
    bool parse(std::string_view text, uint64_t& root, std::string& error);

    // Makes room for all that one text of `text_bytes` bytes can add (a node
    // per byte at most, as many bytes of strings), so that `parse` does not
    // grow the tables itself: growing copies them whole, which for a million
    // documents is a step of a large part of a second that no stop could
    // cut. Here the copy polls `stop`. (For a text of more than 64 KB the
    // room is 64 KB's, not to reserve sixteen times a huge text; its parse
    // is one long step anyway.)
    void reserve_for(size_t text_bytes, parallel::Stop& stop);

    // Drops the build-time tables once parsing is done. Spare capacity is
    // kept: it was never written, so it holds address space, not memory, and
    // giving it back would copy the tables whole once more.
    void finish();

    Value value(uint64_t index) const noexcept { return Value(this, index); }
    bool sorted() const noexcept { return sorted_; }
    // Bytes held (nodes and arena), for reports.
    size_t bytes() const noexcept { return nodes_.capacity() * sizeof(Node) + arena_.capacity(); }

private:
    friend class Value;
    friend struct Builder;
    bool sorted_;
    std::vector<Node> nodes_;
    std::string arena_;
    // Build time only: long keys already in the arena, and the stack of
    // nodes whose container is not closed yet.
    std::unordered_map<std::string, uint64_t, utils::KeyedStringHash, std::equal_to<>> long_keys_;
    std::vector<Node> pending_;
};

// Appends a JSON text of `v` to `out` that reads back into an equal value:
// the same kinds (a float keeps a fraction or an exponent), the same numbers
// to the bit (shortest round-trip form), the same string bytes, members in
// the store's order. Throws std::bad_alloc.
void write(Value v, std::string& out);

// Maximum nesting of arrays and objects in one text.
inline constexpr size_t kMaxDepth = 127;

}  // namespace search::json
