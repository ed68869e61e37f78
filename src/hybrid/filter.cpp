/*
 * Reads a JSON filter into a tree of FilterNode, prints it back, and evaluates it against JSON
 * documents. parse_filter parses the text into the Filter's own store, and then Reader walks that
 * store. Each filter may be an object with a type member, or an array holding the tag followed by
 * the fields in kKinds order. The first problem is written to error and ends the read. Leaves
 * resolve their dotted attribute path in a document and test the value found, while not_, and_ and
 * or_ combine their results. evaluate_mask runs this over many documents in parallel chunks and
 * writes one byte per document.
 */
#include "hybrid/filter.hpp"

#include <charconv>
#include <cstring>

#include "parallel/pool.hpp"

namespace search {

using json::Kind;
using json::Value;

namespace {

// Tells set_field how to check and store a field: any takes every JSON value, filter recurses into
// a nested filter, number accepts any numeric kind, and the others require one JSON kind.
enum class FieldType : uint8_t { string, number, array, filter, any };

struct FieldSpec {
    const char* name;
    FieldType type;
};

// Each kind has at most three fields, and count says how many entries of fields are used. Reader's
// seen array has the same three slots.
struct KindSpec {
    FieldSpec fields[3];
    size_t count;
};

// Fields of each kind, in their fixed order (the order of the array form).
constexpr KindSpec kKinds[] = {
    {{{"attribute", FieldType::string}, {"op", FieldType::string}, {"value", FieldType::any}}, 3},
    {{{"attribute", FieldType::string}, {"low", FieldType::number}, {"high", FieldType::number}}, 3},
    {{{"attribute", FieldType::string}}, 1},
    {{{"attribute", FieldType::string}}, 1},
    {{{"attribute", FieldType::string}}, 1},
    {{{"attribute", FieldType::string}, {"values", FieldType::array}}, 2},
    {{{"attribute", FieldType::string}, {"value", FieldType::string}}, 2},
    {{{"attribute", FieldType::string}, {"value", FieldType::string}}, 2},
    {{{"child", FieldType::filter}}, 1},
    {{{"left", FieldType::filter}, {"right", FieldType::filter}}, 2},
    {{{"left", FieldType::filter}, {"right", FieldType::filter}}, 2},
};
// A kind's index in kKinds is cast straight to FilterKind and also indexes kFilterTags. The table,
// the enum and the tag list must therefore keep one order.
constexpr size_t kKindCount = std::size(kKinds);

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// Produces the shortest round-trip text of the double through to_chars. It appends ".0" when that
// text has no point, no exponent and no 'n', so a float never reads as an integer. For example,
// 3.0 gives "3" and then "3.0", while 1e+20, inf and nan are left alone.
std::string float_text(double d) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, r.ptr);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // "n": inf and nan
    return s;
}

// How a value is named in the reader's messages.
std::string describe(Value v) {
    // Integers keep their exact kind and digits, so a message shows them as written. Arrays and
    // objects are named by kind only, never by content.
    switch (v.kind()) {
        case Kind::null: return "null";
        case Kind::boolean: return std::string("boolean `") + (v.boolean() ? "true" : "false") + "`";
        case Kind::unsigned_int: return "integer `" + std::to_string(v.as_unsigned()) + "`";
        case Kind::signed_int: return "integer `" + std::to_string(v.as_signed()) + "`";
        case Kind::floating: return "floating point `" + float_text(v.number()) + "`";
        case Kind::string: return "string " + quoted(v.string());
        case Kind::array: return "sequence";
        case Kind::object: return "map";
    }
    return "value";
}

// An op outside these six spellings is not a parse error. It decodes to never, which makes every
// comparison that uses it false, and the raw text is still kept in op for dumping.
CompareOp decode_op(std::string_view op) noexcept {
    if (op == "=") return CompareOp::eq;
    if (op == "!=") return CompareOp::ne;
    if (op == "<") return CompareOp::lt;
    if (op == "<=") return CompareOp::le;
    if (op == ">") return CompareOp::gt;
    if (op == ">=") return CompareOp::ge;
    return CompareOp::never;
}

// Splits at every dot and keeps empty segments. "a..b" gives a, an empty segment and b, while ""
// gives one empty segment, so evaluation then looks up the key "".
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> segments;
    size_t start = 0;
    for (;;) {
        const size_t dot = path.find('.', start);
        if (dot == std::string_view::npos) {
            segments.emplace_back(path.substr(start));
            return segments;
        }
        segments.emplace_back(path.substr(start, dot - start));
        start = dot + 1;
    }
}

// Each method returns false once fail has stored a message in the caller's error string, and the
// first failure ends the whole read. A node is moved into out only after it is complete, so a
// failed read leaves out unchanged.
class Reader {
public:
    explicit Reader(std::string& error) : error_(error) {}

    // top is true only for the outermost filter. set_field passes false for nested ones, and that
    // lets read_tag accept a numeric kind index there.
    bool read(Value v, bool top, std::unique_ptr<FilterNode>& out) {
        if (v.kind() == Kind::object) return read_object(v, top, out);
        if (v.kind() == Kind::array) return read_array(v, top, out);
        return fail("invalid type: " + describe(v) + ", expected a filter (an object or an array)");
    }

private:
    std::string& error_;

    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    // A string tag must equal one of kFilterTags exactly, and an unknown one is reported together
    // with the full list. An unsigned integer counts as a kKinds index only inside nested filters,
    // so at top level it is refused as a wrong type rather than as out of range.
    bool read_tag(Value t, bool top, FilterKind& kind) {
        if (t.kind() == Kind::string) {
            const std::string_view name = t.string();
            for (size_t k = 0; k < kKindCount; ++k) {
                if (name == kFilterTags[k]) {
                    kind = static_cast<FilterKind>(k);
                    return true;
                }
            }
            std::string m = "unknown variant " + quoted(name) + ", expected one of ";
            for (size_t k = 0; k < kKindCount; ++k) m += (k ? ", `" : "`") + std::string(kFilterTags[k]) + "`";
            return fail(m);
        }
        // Nested filters may give the kind's index instead of its name.
        if (!top && t.kind() == Kind::unsigned_int) {
            if (t.as_unsigned() < kKindCount) {
                kind = static_cast<FilterKind>(t.as_unsigned());
                return true;
            }
            return fail("invalid value: " + describe(t) + ", expected variant index 0 <= i < 11");
        }
        return fail("invalid type: " + describe(t) + ", expected variant identifier");
    }

    // Identifies the field by its position in the kind's row of kKinds. The same code therefore
    // serves the object form, matched by key, and the array form, matched by position.
    bool set_field(FilterNode& n, size_t field, Value v) {
        const FieldSpec& spec = kKinds[static_cast<size_t>(n.kind)].fields[field];
        const std::string_view name = spec.name;
        auto wrong = [&](const char* expected) {
            return fail("invalid type: " + describe(v) + ", expected " + expected + " for field `" +
                        std::string(name) + "`");
        };
        switch (spec.type) {
            case FieldType::string:
                if (v.kind() != Kind::string) return wrong("a string");
                // The attribute is split once here, so evaluation never re-splits it for each
                // document.
                if (name == "attribute") {
                    n.attribute = std::string(v.string());
                    n.path = split_path(n.attribute);
                } else if (name == "op") {
                    n.op = std::string(v.string());
                    n.cmp = decode_op(n.op);
                } else {
                    n.text = std::string(v.string());
                }
                return true;
            case FieldType::number:
                // Any numeric kind is widened to double, so an integer bound of 5 becomes 5.0.
                if (!v.is_number()) return wrong("a number");
                (name == "low" ? n.low : n.high) = v.number();
                return true;
            case FieldType::array:
                if (v.kind() != Kind::array) return wrong("a sequence");
                // Every element stays in values, in order, for dumping. Null, booleans, strings
                // and numbers (as doubles) also go into the set, while nested arrays and objects
                // are only printed and never match.
                for (uint64_t i = 0; i < v.size(); ++i) {
                    const Value m = v.element(i);
                    n.values.push_back(m);
                    switch (m.kind()) {
                        case Kind::null: n.set.has_null = true; break;
                        case Kind::boolean: (m.boolean() ? n.set.has_true : n.set.has_false) = true; break;
                        case Kind::string: n.set.strings.insert(m.string()); break;
                        case Kind::array:
                        case Kind::object: break;  // equal to nothing
                        default: n.set.numbers.insert(m.number());
                    }
                }
                return true;
            case FieldType::filter:
                // child and left share the node's left slot, which is where not_ is read from
                // during evaluation and dumping.
                if (v.kind() != Kind::object && v.kind() != Kind::array) return wrong("a filter");
                return read(v, false, name == "right" ? n.right : n.left);
            case FieldType::any:
                // Any JSON value is accepted here; whether it suits the op is decided only at
                // evaluation.
                n.value = v;
                return true;
        }
        return false;
    }

    // Finds type first, wherever it stands, because the kind decides which keys are fields. Keys
    // that name no field, type included, are ignored on the second pass, and a repeated field is
    // an error. Missing fields are reported in field order after every member has been read.
    bool read_object(Value v, bool top, std::unique_ptr<FilterNode>& out) {
        const uint64_t members = v.size();
        uint64_t tag_at = members;
        for (uint64_t i = 0; i < members; ++i) {
            if (v.key(i) != "type") continue;
            if (tag_at != members) return fail("duplicate field `type`");
            tag_at = i;
        }
        if (tag_at == members) return fail("missing field `type`");
        auto node = std::make_unique<FilterNode>();
        if (!read_tag(v.member(tag_at), top, node->kind)) return false;
        const KindSpec& spec = kKinds[static_cast<size_t>(node->kind)];
        bool seen[3] = {false, false, false};
        for (uint64_t i = 0; i < members; ++i) {
            const std::string_view key = v.key(i);
            for (size_t f = 0; f < spec.count; ++f) {
                if (key != spec.fields[f].name) continue;
                if (seen[f]) return fail("duplicate field `" + std::string(key) + "`");
                seen[f] = true;
                if (!set_field(*node, f, v.member(i))) return false;
            }
        }
        for (size_t f = 0; f < spec.count; ++f)
            if (!seen[f]) return fail("missing field `" + std::string(spec.fields[f].name) + "`");
        out = std::move(node);
        return true;
    }

    // The array form is the tag followed by exactly the kind's fields in order. For example, a
    // kind with the fields attribute, low and high takes four elements, and three or five elements
    // is a length error. An empty array has no tag, so it is reported like an object without type.
    bool read_array(Value v, bool top, std::unique_ptr<FilterNode>& out) {
        if (v.size() == 0) return fail("missing field `type`");
        auto node = std::make_unique<FilterNode>();
        if (!read_tag(v.element(0), top, node->kind)) return false;
        const KindSpec& spec = kKinds[static_cast<size_t>(node->kind)];
        if (v.size() - 1 != spec.count) {
            return fail("invalid length " + std::to_string(v.size()) + ", expected an array of " +
                        std::to_string(spec.count + 1) + " elements for `" + kFilterTags[static_cast<size_t>(node->kind)] +
                        "`");
        }
        for (size_t f = 0; f < spec.count; ++f)
            if (!set_field(*node, f, v.element(f + 1))) return false;
        out = std::move(node);
        return true;
    }
};

// Runs only after the path has resolved, so exists needs no further test.
bool leaf(const FilterNode& f, Value v) noexcept {
    switch (f.kind) {
        case FilterKind::comparison: {
            // Against an array, = holds when some element json_eq the value, and != holds when
            // none does. A document value [1, 2] therefore passes = 2 and fails != 2, while every
            // ordering op gives false.
            if (v.kind() == Kind::array) {
                if (f.cmp != CompareOp::eq && f.cmp != CompareOp::ne) return false;
                bool any = false;
                for (uint64_t i = 0; i < v.size() && !any; ++i) any = json_eq(v.element(i), f.value);
                return f.cmp == CompareOp::eq ? any : !any;
            }
            switch (f.cmp) {
                case CompareOp::eq: return json_eq(v, f.value);
                case CompareOp::ne: return !json_eq(v, f.value);
                case CompareOp::never: return false;
                default: break;
            }
            // Ordering compares doubles and needs numbers on both sides. A string, or NaN on
            // either side, gives false.
            if (!v.is_number() || !f.value.is_number()) return false;
            const double x = v.number(), y = f.value.number();
            switch (f.cmp) {
                case CompareOp::lt: return x < y;
                case CompareOp::le: return x <= y;
                case CompareOp::gt: return x > y;
                case CompareOp::ge: return x >= y;
                default: return false;
            }
        }
        case FilterKind::range: {
            if (!v.is_number()) return false;
            const double x = v.number();
            // Both ends are inclusive: with low 1 and high 5, the values 1, 3.5 and 5 all pass.
            return f.low <= x && x <= f.high;
        }
        case FilterKind::exists: return true;
        case FilterKind::is_null: return v.kind() == Kind::null;
        case FilterKind::is_empty:
            // Only strings, arrays and objects can be empty; null, 0 and false never are.
            return (v.kind() == Kind::string || v.kind() == Kind::array || v.kind() == Kind::object) && v.size() == 0;
        case FilterKind::in:
            // An array value passes when any of its elements is in the set. The set holds no
            // arrays or objects, so nested ones never count.
            if (v.kind() == Kind::array) {
                for (uint64_t i = 0; i < v.size(); ++i)
                    if (f.set.contains(v.element(i))) return true;
                return false;
            }
            return f.set.contains(v);
        case FilterKind::contains: {
            if (v.kind() != Kind::string) return false;
            const std::string_view s = v.string();
            // An empty needle matches every string, so memmem is never called with one.
            if (f.text.empty()) return true;
            // glibc's memmem is a two-way search: linear in the haystack.
            return memmem(s.data(), s.size(), f.text.data(), f.text.size()) != nullptr;
        }
        case FilterKind::starts_with: {
            if (v.kind() != Kind::string) return false;
            const std::string_view s = v.string();
            // The size check rejects a needle longer than the string before memcmp reads past it.
            return s.size() >= f.text.size() && std::memcmp(s.data(), f.text.data(), f.text.size()) == 0;
        }
        default: return false;
    }
}

// Prints the tree as nested parenthesised forms, each starting with the tag. not_, and_ and or_
// follow the tag with their child forms, and the other kinds follow it with the quoted attribute
// and their operands. For example, a range from 1 to 5 on price ends with "price" 1.0 5.0.
void dump_into(const FilterNode& f, std::string& out) {
    out += '(';
    out += kFilterTags[static_cast<size_t>(f.kind)];
    switch (f.kind) {
        case FilterKind::not_:
            out += ' ';
            dump_into(*f.left, out);
            break;
        case FilterKind::and_:
        case FilterKind::or_:
            out += ' ';
            dump_into(*f.left, out);
            out += ' ';
            dump_into(*f.right, out);
            break;
        default:
            out += ' ' + quoted(f.attribute);
            // The op is printed as written, so an unknown op survives a dump.
            if (f.kind == FilterKind::comparison) out += ' ' + quoted(f.op) + ' ' + dump_value(f.value);
            if (f.kind == FilterKind::range) out += ' ' + float_text(f.low) + ' ' + float_text(f.high);
            if (f.kind == FilterKind::contains || f.kind == FilterKind::starts_with) out += ' ' + quoted(f.text);
            // The list prints values rather than the set, so order, duplicates and nested arrays
            // appear exactly as given.
            if (f.kind == FilterKind::in) {
                out += " [";
                for (size_t i = 0; i < f.values.size(); ++i) out += (i ? ", " : "") + dump_value(f.values[i]);
                out += ']';
            }
    }
    out += ')';
}

}  // namespace

size_t ValueSet::DoubleHash::operator()(double d) const noexcept {
    // 0.0 and -0.0 compare equal but differ in bits. Without this step, a set holding 0 could miss
    // a document's -0.0.
    if (d == 0.0) d = 0.0;  // one hash for both zeros
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return static_cast<size_t>(utils::keyed_hash_u64(bits));
}

// Numbers of every kind are looked up as doubles, so the integer 2 matches 2.0 in the list. The
// empty checks skip hashing when the set has no entries of that kind.
bool ValueSet::contains(Value v) const noexcept {
    switch (v.kind()) {
        case Kind::null: return has_null;
        case Kind::boolean: return v.boolean() ? has_true : has_false;
        case Kind::string: return !strings.empty() && strings.count(v.string()) != 0;
        case Kind::array:
        case Kind::object: return false;
        default: return !numbers.empty() && numbers.count(v.number()) != 0;
    }
}

// The JSON is parsed into out.store, which the Filter keeps, and the tree is then read from it. A
// parse error and a reader error both end up in error and return false.
bool parse_filter(std::string_view text, Filter& out, std::string& error) {
    uint64_t root = 0;
    if (!out.store.parse(text, root, error)) return false;
    out.store.finish();
    Reader reader(error);
    return reader.read(out.store.value(root), true, out.root);
}

// Follows one object key per segment, and an empty path yields doc itself. Meeting any non-object
// on the way, arrays included, returns false, so segments never index into arrays.
bool resolve_json_attr(Value doc, std::span<const std::string> path, Value& out) noexcept {
    Value cur = doc;
    for (const std::string& seg : path) {
        if (cur.kind() != Kind::object) return false;
        Value next;
        if (!cur.find(seg, next)) return false;
        cur = next;
    }
    out = cur;
    return true;
}

// Performs the same walk as the span form but splits the dotted text as it goes, without
// allocating segments. It always looks up at least one key, so "" means the key "", matching
// split_path.
bool resolve_json_attr(Value doc, std::string_view path, Value& out) noexcept {
    Value cur = doc;
    size_t start = 0;
    for (;;) {
        const size_t dot = path.find('.', start);
        const std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (cur.kind() != Kind::object) return false;
        Value next;
        if (!cur.find(seg, next)) return false;
        cur = next;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    out = cur;
    return true;
}

// Numbers compare by value before kinds are checked, so 1 equals 1.0. Other values must share a
// kind, and arrays and objects equal nothing, not even themselves.
bool json_eq(Value a, Value b) noexcept {
    const Kind ka = a.kind(), kb = b.kind();
    if (a.is_number() && b.is_number()) return a.number() == b.number();
    if (ka != kb) return false;
    switch (ka) {
        case Kind::null: return true;
        case Kind::boolean: return a.boolean() == b.boolean();
        case Kind::string: return a.string() == b.string();
        default: return false;  // arrays and objects equal nothing
    }
}

// not_, and_ and or_ short-circuit. An unresolved path fails every leaf, so not_ over exists is
// true exactly when the attribute is missing.
bool evaluate_filter_ast(const FilterNode& f, Value doc) noexcept {
    switch (f.kind) {
        case FilterKind::not_: return !evaluate_filter_ast(*f.left, doc);
        case FilterKind::and_: return evaluate_filter_ast(*f.left, doc) && evaluate_filter_ast(*f.right, doc);
        case FilterKind::or_: return evaluate_filter_ast(*f.left, doc) || evaluate_filter_ast(*f.right, doc);
        default: {
            Value v;
            if (!resolve_json_attr(doc, f.path, v)) return false;
            return leaf(f, v);
        }
    }
}

// Writes 1 or 0 for each root into out, which must hold roots.size() bytes. Chunks of 1024
// documents write disjoint bytes, and parallel_from is passed to for_range as its threshold.
void evaluate_mask(const FilterNode& f, const json::Store& docs, std::span<const uint64_t> roots,
                   std::span<uint8_t> out, size_t parallel_from) {
    parallel::for_range(roots.size(), 1024, parallel_from, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) out[i] = evaluate_filter_ast(f, docs.value(roots[i])) ? 1 : 0;
    });
}

std::string dump_filter(const FilterNode& f) {
    std::string out;
    dump_into(f, out);
    return out;
}

// Works like dump_into's operand printer: floats always carry a point, an exponent or an 'n'
// through float_text, and object members print in stored order.
std::string dump_value(Value v) {
    switch (v.kind()) {
        case Kind::null: return "null";
        case Kind::boolean: return v.boolean() ? "true" : "false";
        case Kind::unsigned_int: return std::to_string(v.as_unsigned());
        case Kind::signed_int: return std::to_string(v.as_signed());
        case Kind::floating: return float_text(v.number());
        case Kind::string: return quoted(v.string());
        case Kind::array: {
            std::string s = "[";
            for (uint64_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + dump_value(v.element(i));
            return s + "]";
        }
        case Kind::object: {
            std::string s = "{";
            for (uint64_t i = 0; i < v.size(); ++i)
                s += (i ? ", " : "") + quoted(v.key(i)) + ": " + dump_value(v.member(i));
            return s + "}";
        }
    }
    return "?";
}

}  // namespace search
