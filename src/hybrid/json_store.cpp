/*
 * Reads JSON texts into a flat Store and writes stored values back as JSON. Each value is a Node
 * whose head combines its kind with a count shifted left 8 bits and whose payload holds a scalar's
 * bits, a short string inline, an arena offset or the index of a container's first child; the
 * children of a container lie contiguously in nodes_, objects as alternating key and value nodes.
 * Builder receives nlohmann's SAX events, parks children on pending_ until their container closes,
 * and, when sorted_ is set, sorts object keys and drops duplicates so Value::find can
 * binary-search. reserve_for grows the arrays before a read and finish frees the scratch used only
 * while reading.
 */
#include "hybrid/json_store.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <nlohmann/json.hpp>

namespace search::json {

namespace {

// Strings of up to eight bytes live in the payload's bytes; longer ones are an offset into the
// arena, and in both cases count() gives the length.
std::string_view node_string(const Node& n, const std::string& arena) noexcept {
    const size_t len = static_cast<size_t>(n.count());
    if (n.head & Node::kInline) return {reinterpret_cast<const char*>(&n.payload), len};
    return {arena.data() + n.payload, len};
}

// The reader's message without its "[json.exception.parse_error.101] " tag.
std::string reader_message(const char* what) {
    // A message that does not start with '[' or has no "] " is returned unchanged.
    std::string_view m(what);
    if (!m.empty() && m.front() == '[') {
        const size_t close = m.find("] ");
        if (close != std::string_view::npos) m.remove_prefix(close + 2);
    }
    return std::string(m);
}

}  // namespace

// Integers convert to double, so magnitudes beyond 2^53 round; floating nodes keep the raw bits of
// the double in the payload.
double Value::number() const noexcept {
    const Node& n = node();
    switch (n.kind()) {
        case Kind::unsigned_int: return static_cast<double>(n.payload);
        case Kind::signed_int: return static_cast<double>(static_cast<int64_t>(n.payload));
        default: {
            double d;
            std::memcpy(&d, &n.payload, sizeof d);
            return d;
        }
    }
}

const Node& Value::node() const noexcept { return store_->nodes_[index_]; }

std::string_view Value::string() const noexcept { return node_string(node(), store_->arena_); }

// An object's payload is the index of its first key: key i sits at first + 2i and its value right
// after. Only a sorted store with more than 8 members is binary-searched; with 10 members and the
// key at sorted position 3, the value is node first + 7. Otherwise a linear scan returns the first
// matching key.
bool Value::find(std::string_view key, Value& out) const noexcept {
    const Node& n = node();
    const uint64_t count = n.count();
    const uint64_t first = n.payload;
    auto key_at = [&](uint64_t i) { return node_string(store_->nodes_[first + 2 * i], store_->arena_); };
    if (store_->sorted_ && count > 8) {
        uint64_t lo = 0, hi = count;
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (key_at(mid) < key)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo < count && key_at(lo) == key) {
            out = Value(store_, first + 2 * lo + 1);
            return true;
        }
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        if (key_at(i) == key) {
            out = Value(store_, first + 2 * i + 1);
            return true;
        }
    }
    return false;
}

// Parse events into nodes. Children wait on the pending stack until their
// container closes; then they move, contiguously, into the node array.
struct Builder {
    Store& s;
    std::vector<size_t> open;  // pending index of each open container's first child
    std::string error;
    // Index in nodes_ of the top-level value, set by push when no container is open.
    uint64_t root = 0;

    using json_t = nlohmann::json;

    // Keys longer than eight bytes are stored once per distinct text through long_keys_, so a long
    // key repeated across many documents shares one arena copy; long string values are appended
    // every time.
    Node make_string(const std::string& str, bool is_key) {
        Node n{static_cast<uint64_t>(Kind::string) | (static_cast<uint64_t>(str.size()) << 8), 0};
        if (str.size() <= sizeof n.payload) {
            n.head |= Node::kInline;
            std::memcpy(&n.payload, str.data(), str.size());
        } else if (is_key) {
            auto [it, added] = s.long_keys_.try_emplace(str, s.arena_.size());
            if (added) s.arena_.append(str);
            n.payload = it->second;
        } else {
            n.payload = s.arena_.size();
            s.arena_.append(str);
        }
        return n;
    }

    // Only a top-level value goes straight into nodes_; anything inside a container waits on
    // pending_.
    bool push(Node n) {
        if (open.empty()) {
            root = s.nodes_.size();
            s.nodes_.push_back(n);
        } else {
            s.pending_.push_back(n);
        }
        return true;
    }
    // Fails once kMaxDepth containers are open, which bounds the open stack and the recursion in
    // write.
    bool start(size_t) {
        if (open.size() >= kMaxDepth) {
            error = "nesting deeper than " + std::to_string(kMaxDepth) + " arrays or objects";
            return false;
        }
        open.push_back(s.pending_.size());
        return true;
    }
    // Moves the container's children to the end of nodes_ and then pushes the container itself, so
    // children always precede their parent. For [1,[2,3]] read into an empty store, the inner
    // close appends 2 and 3 at indices 0 and 1, the outer close appends 1 and the inner array at 2
    // and 3, and the outer array lands at 4 as the root.
    bool close(Kind kind) {
        const size_t begin = open.back();
        open.pop_back();
        std::vector<Node>& p = s.pending_;
        const uint64_t first = s.nodes_.size();
        uint64_t count = p.size() - begin;
        if (kind == Kind::object) {
            // Keys and values alternate on pending_, so pairs are half the entries.
            count /= 2;
            if (s.sorted_ && count > 1) {
                // Small objects (the usual metadata) sort by insertion in a
                // buffer on the stack; both sorts are stable.
                uint64_t small[32];
                std::vector<uint64_t> large;
                uint64_t* order = small;
                if (count > std::size(small)) {
                    large.resize(count);
                    order = large.data();
                }
                for (uint64_t i = 0; i < count; ++i) order[i] = i;
                auto key = [&](uint64_t i) { return node_string(p[begin + 2 * i], s.arena_); };
                if (count <= std::size(small)) {
                    for (uint64_t i = 1; i < count; ++i) {
                        const uint64_t x = order[i];
                        uint64_t j = i;
                        for (; j > 0 && key(x) < key(order[j - 1]); --j) order[j] = order[j - 1];
                        order[j] = x;
                    }
                } else {
                    std::stable_sort(order, order + count, [&](uint64_t x, uint64_t y) { return key(x) < key(y); });
                }
                // Stable sorting keeps equal keys in text order, so skipping all but the last of a
                // run keeps the last value: {"b":1,"a":2,"b":3} becomes {"a":2,"b":3} with count
                // 2.
                uint64_t kept = 0;
                for (uint64_t i = 0; i < count; ++i) {
                    // Of a run of equal keys (in text order) the last wins.
                    if (i + 1 < count && key(order[i + 1]) == key(order[i])) continue;
                    s.nodes_.push_back(p[begin + 2 * order[i]]);
                    s.nodes_.push_back(p[begin + 2 * order[i] + 1]);
                    ++kept;
                }
                count = kept;
            } else {
                s.nodes_.insert(s.nodes_.end(), p.begin() + static_cast<ptrdiff_t>(begin), p.end());
            }
        } else {
            s.nodes_.insert(s.nodes_.end(), p.begin() + static_cast<ptrdiff_t>(begin), p.end());
        }
        // Drops the children just moved, returning pending_ to where this container began.
        p.resize(begin);
        return push(Node{static_cast<uint64_t>(kind) | (count << 8), first});
    }

    // The SAX interface.
    bool null() { return push(Node{static_cast<uint64_t>(Kind::null), 0}); }
    bool boolean(bool v) { return push(Node{static_cast<uint64_t>(Kind::boolean), v ? 1u : 0u}); }
    bool number_integer(json_t::number_integer_t v) {
        if (v == 0) {
            // Only "-0" arrives here as zero: a negative zero, not an integer.
            const double d = -0.0;
            uint64_t bits;
            std::memcpy(&bits, &d, sizeof bits);
            return push(Node{static_cast<uint64_t>(Kind::floating), bits});
        }
        // Any other value here is positive and is stored as unsigned, the same as number_unsigned
        // would store it.
        const Kind k = v < 0 ? Kind::signed_int : Kind::unsigned_int;
        return push(Node{static_cast<uint64_t>(k), static_cast<uint64_t>(v)});
    }
    bool number_unsigned(json_t::number_unsigned_t v) {
        return push(Node{static_cast<uint64_t>(Kind::unsigned_int), static_cast<uint64_t>(v)});
    }
    // The double's bits are stored as they are; the lexeme is not kept.
    bool number_float(json_t::number_float_t v, const std::string&) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return push(Node{static_cast<uint64_t>(Kind::floating), bits});
    }
    bool string(json_t::string_t& v) { return push(make_string(v, false)); }
    // Binary values are refused, which stops the parse.
    bool binary(json_t::binary_t&) { return false; }
    bool start_object(size_t n) { return start(n); }
    // Keys go straight onto pending_, not through push, so a key never becomes a root.
    bool key(json_t::string_t& v) {
        s.pending_.push_back(make_string(v, true));
        return true;
    }
    bool end_object() { return close(Kind::object); }
    bool start_array(size_t n) { return start(n); }
    bool end_array() { return close(Kind::array); }
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
        error = reader_message(e.what());
        return false;
    }
};

// Reads one text, appending its nodes to those of earlier texts, and returns the new value's index
// through root, which is set only on success.
bool Store::parse(std::string_view text, uint64_t& root, std::string& error) {
    // The reader would skip a byte-order mark silently; a JSON text has none.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        error = "parse error at line 1, column 1: syntax error while parsing value - byte-order mark not allowed";
        return false;
    }
    Builder b{*this, {}, {}, 0};
    // Cleared in case an earlier failed read left children waiting.
    pending_.clear();
    bool ok = false;
    try {
        // The fifth argument requires the whole input to be one value, and the sixth keeps
        // comments an error.
        ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &b,
                                       nlohmann::json::input_format_t::json, true, false);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // The reader reports through parse_error; anything it throws
        // instead is still a text it could not read.
        error = reader_message(e.what());
        return false;
    }
    if (!ok) {
        // A stop by the Builder without a message, such as a binary value, still reports an error.
        error = b.error.empty() ? std::string("invalid JSON text") : std::move(b.error);
        return false;
    }
    // The reader takes a NUL byte for the end of its input, so a text with
    // a NUL after its value would read as that value alone. A NUL anywhere
    // inside a value already fails above; one after it is trailing content.
    if (const void* nul = std::memchr(text.data(), 0, text.size())) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(nul) - text.data());
        const std::string_view before = text.substr(0, at);
        const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
        const size_t line_start = before.rfind('\n');
        const size_t column = line_start == std::string_view::npos ? at + 1 : at - line_start;
        error = "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
                ": syntax error while parsing value - invalid literal; last read: '<U+0000>'; expected end of input";
        return false;
    }
    root = b.root;
    return true;
}

namespace {

void write_string(std::string_view s, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;  // the store holds valid UTF-8: the reader checked it
        }
    }
    out += '"';
}

void write_float(double d, std::string& out) {
    char buf[32];
    // to_chars without a format gives the shortest text that reads back to the same double, which
    // fits in the 32-byte buffer.
    const auto r = std::to_chars(buf, buf + sizeof buf, d);
    const std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
    out += text;
    // "1" would read back as an integer.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace

// Recurses through arrays and objects in stored order, so a sorted store writes each object's keys
// sorted, with duplicates already gone.
void write(Value v, std::string& out) {
    switch (v.kind()) {
        case Kind::null: out += "null"; return;
        case Kind::boolean: out += v.boolean() ? "true" : "false"; return;
        case Kind::unsigned_int: out += std::to_string(v.as_unsigned()); return;
        case Kind::signed_int: out += std::to_string(v.as_signed()); return;
        case Kind::floating: write_float(v.number(), out); return;
        case Kind::string: write_string(v.string(), out); return;
        case Kind::array:
            out += '[';
            for (uint64_t i = 0; i < v.size(); ++i) {
                if (i > 0) out += ',';
                write(v.element(i), out);
            }
            out += ']';
            return;
        case Kind::object:
            out += '{';
            for (uint64_t i = 0; i < v.size(); ++i) {
                if (i > 0) out += ',';
                write_string(v.key(i), out);
                out += ':';
                write(v.member(i), out);
            }
            out += '}';
            return;
    }
}

namespace {

// `v` with room for `extra` more items: at least doubled when it must grow,
// and copied a slice at a time, polling `stop` between slices.
template <class Container>
void make_room(Container& v, size_t extra, parallel::Stop& stop) {
    // Returns early when spare capacity already covers extra; otherwise reserves max(2 × capacity,
    // size + extra, 1024). For the arena, a string, each slice is 1 MiB of chars; v is replaced
    // only by the final swap, so leaving at a check keeps v as it was.
    if (v.capacity() - v.size() >= extra) return;
    constexpr size_t kSlice = size_t{1} << 20;  // bytes copied between polls
    constexpr size_t kItems = std::max<size_t>(1, kSlice / sizeof(typename Container::value_type));
    Container grown;
    grown.reserve(std::max({v.capacity() * 2, v.size() + extra, size_t{1024}}));
    for (size_t at = 0; at < v.size(); at += kItems) {
        stop.check();
        const auto from = v.begin() + static_cast<std::ptrdiff_t>(at);
        grown.insert(grown.end(), from, from + static_cast<std::ptrdiff_t>(std::min(kItems, v.size() - at)));
    }
    v.swap(grown);
}

}  // namespace

void Store::reserve_for(size_t text_bytes, parallel::Stop& stop) {
    // Room is the text's byte count capped at 65536, so a 200-byte text asks for 200 more nodes
    // and arena bytes and a 1 MB text for 65536.
    const size_t room = std::min<size_t>(text_bytes, size_t{1} << 16);
    make_room(nodes_, room, stop);
    make_room(arena_, room, stop);
}

void Store::finish() {
    // Swapping with empty containers frees their memory, which clear would keep; later reads no
    // longer share arena copies with keys read before this call.
    decltype(long_keys_)().swap(long_keys_);
    std::vector<Node>().swap(pending_);
}

}  // namespace search::json
