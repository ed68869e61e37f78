// The JSON value store, the filter reader (by a canonical dump of what it
// builds, and the texts it must refuse), the evaluator, masks and the sort
// of rows by metadata keys.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hybrid/filter.hpp"
#include "hybrid/sort_keys.hpp"

namespace {

using search::Filter;
namespace json = search::json;

// Returns the canonical dump of the parsed filter, or "error: " followed by the reader's message,
// so a single string compare checks both outcomes; f.root is dereferenced only after parse_filter
// reports success.
std::string read(const std::string& text) {
    Filter f;
    std::string error;
    if (!search::parse_filter(text, f, error)) return "error: " + error;
    return search::dump_filter(*f.root);
}

// One row of kDumps: a filter text and the exact dump it must read to.
struct DumpCase {
    const char* text;
    const char* dump;
};

const DumpCase kDumps[] = {
    {R"({"type":"exists","attribute":"a"})", R"((exists "a"))"},
    {R"({"attribute":"a","type":"exists"})", R"((exists "a"))"},
    {R"( ["exists", "a"] )", R"((exists "a"))"},
    {R"({"type":"is_null","attribute":""})", R"((is_null ""))"},
    {R"(["is_empty","a..b."])", R"((is_empty "a..b."))"},
    {R"({"type":"exists","attribute":"a","extra":[1,{"x":[]}],"op":5})", R"((exists "a"))"},
    {R"({"type":"comparison","attribute":"a.b","op":"=","value":1})", R"((comparison "a.b" "=" 1))"},
    {R"(["comparison","a","<",1.0])", R"((comparison "a" "<" 1.0))"},
    {R"(["comparison","a","!=",-3])", R"((comparison "a" "!=" -3))"},
    {R"(["comparison","a","=",-0])", R"((comparison "a" "=" -0.0))"},
    {R"(["comparison","a","=",18446744073709551615])", R"((comparison "a" "=" 18446744073709551615))"},
    {R"(["comparison","a","=",18446744073709551616])", R"((comparison "a" "=" 18446744073709551616.0))"},
    {R"(["comparison","a","=",1e2])", R"((comparison "a" "=" 100.0))"},
    {R"(["comparison","a","==",null])", R"((comparison "a" "==" null))"},
    {R"(["comparison","a","",{"k":[true,false],"k":"last"}])", R"((comparison "a" "" {"k": [true, false], "k": "last"}))"},
    {R"(["comparison","a\"\u00e9\n","=","x"])", "(comparison \"a\\\"\xC3\xA9\\u000a\" \"=\" \"x\")"},
    {R"({"type":"range","attribute":"p","low":1,"high":2.5})", R"((range "p" 1.0 2.5))"},
    {R"(["range","p",-1,-0.5])", R"((range "p" -1.0 -0.5))"},
    {R"({"type":"in","attribute":"t","values":[1,"x",null,[1],{}]})", R"((in "t" [1, "x", null, [1], {}]))"},
    {R"(["in","t",[]])", R"((in "t" []))"},
    {R"(["contains","s","ab"])", R"((contains "s" "ab"))"},
    {R"({"type":"starts_with","value":"","attribute":"s"})", R"((starts_with "s" ""))"},
    {R"({"type":"not","child":{"type":2,"attribute":"a"}})", R"((not (exists "a")))"},
    {R"(["not",[10,["exists","a"],[8,["is_null","b"]]]])", R"((not (or (exists "a") (not (is_null "b")))))"},
    {R"({"type":"and","left":["exists","a"],"right":{"type":"or","left":{"type":0,"attribute":"x","op":">","value":2},"right":["in","y",[true]]}})",
     R"((and (exists "a") (or (comparison "x" ">" 2) (in "y" [true]))))"},
};

TEST(FilterReader, CanonicalDumps) {
    // The text is streamed into the failure message so a failing row can be found.
    for (const DumpCase& c : kDumps) EXPECT_EQ(read(c.text), c.dump) << c.text;
}

struct RejectCase {
    // A std::string rather than a literal, because one row is built at run time with
    // nested_arrays.
    std::string text;
    const char* message;  // a part of the reader's message
};

// Wraps inner in depth pairs of brackets: nested_arrays(2, "1") gives "[[1]]", and an empty inner
// gives nested empty arrays.
std::string nested_arrays(size_t depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The table is a function-local static, built once on first call, because one row concatenates
// strings at run time.
const std::vector<RejectCase>& rejects() {
    // Refused texts include trailing input after one value, a leading byte-order mark and
    // top-level values that are not filters. Also refused are missing or duplicate fields, a
    // misspelt or integer type at the top, wrong array lengths and fields of the wrong kind. The
    // table also covers the codes 11, -1 and 2.0 in a nested node, a number beyond double range,
    // trailing commas, single quotes, bad UTF-8 and over-deep nesting. In the last row the object
    // is one level and its 127 arrays make 128.
    static const std::vector<RejectCase> cases = {
        {"", "unexpected end of input"},
        {"   ", "unexpected end of input"},
        {R"({"type":"exists","attribute":"a"} x)", "expected end of input"},
        {R"({"type":"exists","attribute":"a"}{})", "expected end of input"},
        {"\xEF\xBB\xBF[\"exists\",\"a\"]", "byte-order mark"},
        {R"("exists")", "invalid type: string \"exists\", expected a filter"},
        {"5", "invalid type: integer `5`"},
        {"null", "invalid type: null"},
        {"true", "invalid type: boolean `true`"},
        {"{}", "missing field `type`"},
        {"[]", "missing field `type`"},
        {R"({"attribute":"a"})", "missing field `type`"},
        {R"({"type":"exists","type":"exists","attribute":"a"})", "duplicate field `type`"},
        {R"({"type":"Exists","attribute":"a"})",
         "unknown variant \"Exists\", expected one of `comparison`, `range`, `exists`, `is_null`, `is_empty`, `in`, "
         "`contains`, `starts_with`, `not`, `and`, `or`"},
        {R"({"type":2,"attribute":"a"})", "invalid type: integer `2`, expected variant identifier"},
        {R"([2,"a"])", "invalid type: integer `2`, expected variant identifier"},
        {R"({"type":null,"attribute":"a"})", "invalid type: null, expected variant identifier"},
        {R"({"type":["exists"],"attribute":"a"})", "invalid type: sequence, expected variant identifier"},
        {R"(["exists"])", "invalid length 1"},
        {R"(["exists","a","b"])", "invalid length 3"},
        {R"({"type":"exists"})", "missing field `attribute`"},
        {R"({"type":"comparison","attribute":"a","op":"="})", "missing field `value`"},
        {R"({"type":"exists","attribute":"a","attribute":"b"})", "duplicate field `attribute`"},
        {R"({"type":"exists","attribute":5})", "invalid type: integer `5`, expected a string for field `attribute`"},
        {R"({"type":"range","attribute":"a","low":"1","high":2})", "expected a number for field `low`"},
        {R"(["range","a",0,true])", "expected a number for field `high`"},
        {R"({"type":"in","attribute":"a","values":5})", "expected a sequence for field `values`"},
        {R"(["contains","a",1])", "expected a string for field `value`"},
        {R"({"type":"not","child":{"type":11,"attribute":"a"}})", "invalid value: integer `11`"},
        {R"({"type":"not","child":{"type":-1,"attribute":"a"}})", "invalid type: integer `-1`"},
        {R"({"type":"not","child":{"type":2.0,"attribute":"a"}})", "invalid type: floating point `2.0`"},
        {R"({"type":"not","child":"x"})", "expected a filter for field `child`"},
        {R"({"type":"and","left":["exists","a"]})", "missing field `right`"},
        {R"({"type":"and","left":["exists","a"],"right":["nope"]})", "unknown variant \"nope\""},
        {R"(["comparison","a","=",1e400])", "number overflow"},
        {R"(["exists","a",])", "syntax error"},
        {R"({"type":"exists","attribute":"a",})", "syntax error"},
        {R"(["exists",'a'])", "syntax error"},
        {"[\"exists\",\"\xFF\"]", "ill-formed UTF-8"},
        // 128 levels of nesting are refused, whatever the filter around them.
        {R"({"type":"exists","attribute":"a","x":)" + nested_arrays(127, "") + "}", "nesting deeper than 127"},
    };
    return cases;
}

// A row passes only if the result carries the "error: " prefix, meaning the text was refused, and
// also contains the expected fragment; the second stream shows what actually came back.
TEST(FilterReader, Refusals) {
    for (const RejectCase& c : rejects()) {
        const std::string got = read(c.text);
        EXPECT_NE(got.find("error: "), std::string::npos) << c.text << " read as " << got;
        EXPECT_NE(got.find(c.message), std::string::npos) << c.text << "\n  got: " << got;
    }
}

// The object is one level, so 126 arrays inside it make 127 levels, the deepest accepted; the
// refusal table adds one more array and is refused.
TEST(FilterReader, NestingOf127IsAccepted) {
    EXPECT_EQ(read(R"({"type":"exists","attribute":"a","x":)" + nested_arrays(126, "1") + "}"), R"((exists "a"))");
    // The innermost array is one level, and each pass of the loop wraps it in one more "not"
    // array.
    std::string deep = R"(["exists","a"])";
    for (int i = 0; i < 126; ++i) deep = "[\"not\"," + deep + "]";  // 127 arrays deep
    // Only the first ten characters are compared, which is enough to show the text was read as
    // nested nots rather than refused.
    EXPECT_EQ(read(deep).substr(0, 10), "(not (not ");
    // One more wrap makes 128 levels, which is refused even though every level is a valid filter.
    deep = "[\"not\"," + deep + "]";
    EXPECT_NE(read(deep).find("nesting deeper than 127"), std::string::npos);
}

// Metadata store.
struct Docs {
    json::Store store{true};
    std::vector<uint64_t> roots;
    // Parses each text into the one shared store and keeps its root in input order, so doc(i) is
    // the i-th text. A failed parse is reported but still pushes a root of 0. finish() runs once,
    // after every parse.
    explicit Docs(const std::vector<std::string>& texts) {
        for (const std::string& t : texts) {
            uint64_t root = 0;
            std::string error;
            EXPECT_TRUE(store.parse(t, root, error)) << t << ": " << error;
            roots.push_back(root);
        }
        store.finish();
    }
    json::Value doc(size_t i) const { return store.value(roots[i]); }
};

// Besides the last "b" winning, the dump lists object keys in byte order rather than input order,
// and whitespace around a top-level scalar is ignored.
TEST(Store, ValuesOfEveryKindAndTheLastRepeatedKeyWins) {
    Docs d({R"({"b":1,"a":"x","b":2,"long_key_name":"a string longer than eight","z":[1,-2,3.5,null,true,{}]})",
            R"(  7 )", R"("s")", "[]", "null"});
    EXPECT_EQ(search::dump_value(d.doc(0)),
              R"({"a": "x", "b": 2, "long_key_name": "a string longer than eight", "z": [1, -2, 3.5, null, true, {}]})");
    EXPECT_EQ(search::dump_value(d.doc(1)), "7");
    EXPECT_EQ(search::dump_value(d.doc(2)), R"("s")");
    EXPECT_EQ(search::dump_value(d.doc(3)), "[]");
    EXPECT_EQ(search::dump_value(d.doc(4)), "null");
}

// 7919 shares no factor with 200, so i*7919%200 reaches each of 0..199 exactly once, in scrambled
// order; for example, i = 1 gives key119. Every key is then looked up and must give back the i it
// was written with.
TEST(Store, LargeObjectsAreSearchedByKey) {
    std::string text = "{";
    for (int i = 0; i < 200; ++i) {
        if (i) text += ',';
        text += "\"key";
        text += std::to_string(i * 7919 % 200);
        text += "\":";
        text += std::to_string(i);
    }
    text += "}";
    Docs d({text});
    for (int i = 0; i < 200; ++i) {
        json::Value v;
        ASSERT_TRUE(search::resolve_json_attr(d.doc(0), "key" + std::to_string(i * 7919 % 200), v));
        EXPECT_EQ(v.as_unsigned(), static_cast<uint64_t>(i));
    }
    json::Value v;
    // Keys run from key0 to key199 only, so key200 is not found.
    EXPECT_FALSE(search::resolve_json_attr(d.doc(0), "key200", v));
}

// Texts read with room made first, as read_metadata does: the tables grow
// there (polled), in steps, and what was read stays as it was read; a stop
// while they grow leaves the store whole.
TEST(Store, RoomMadeFirstKeepsWhatWasReadAndAStopLeavesItWhole) {
    json::Store store(true);
    std::vector<uint64_t> roots;
    std::vector<std::string> texts;
    parallel::Stop stop;  // never stops
    for (int i = 0; i < 3000; ++i) {
        texts.push_back(R"({"id":)" + std::to_string(i) + R"(,"name":"item number )" + std::to_string(i) +
                        R"(","tags":["a","b"]})");
        // Room is made for each text just before it is parsed, so the tables grow many times over
        // the 3000 texts while earlier values already sit in the store.
        store.reserve_for(texts.back().size(), stop);
        uint64_t root = 0;
        std::string error;
        ASSERT_TRUE(store.parse(texts.back(), root, error)) << error;
        roots.push_back(root);
    }
    // Dumps every root, one per line; the whole string is compared before and after the failed
    // growth and again after finish.
    auto dump_all = [&] {
        std::string all;
        for (uint64_t r : roots) all += search::dump_value(store.value(r)) + "\n";
        return all;
    };
    const std::string before = dump_all();
    EXPECT_EQ(search::dump_value(store.value(roots[2999])),
              R"({"id": 2999, "name": "item number 2999", "tags": ["a", "b"]})");
    // A stop requested before the call makes reserve_for throw parallel::Stopped instead of
    // growing for the 65536 bytes asked.
    parallel::Stop stopped;
    stopped.request();
    EXPECT_THROW(store.reserve_for(size_t{1} << 16, stopped), parallel::Stopped);
    EXPECT_EQ(dump_all(), before);
    store.finish();
    EXPECT_EQ(dump_all(), before);
}

// Refused texts: empty or blank input, two values, a member with no value, a trailing comma, a
// cut-off literal, a number beyond double range, a lone minus and an unknown escape. Each gets a
// fresh store and must leave a non-empty message.
TEST(Store, RefusesWhatIsNotOneJsonValue) {
    for (const char* text : {"", " ", "1 2", "{} {}", "{\"a\":}", "[1,]", "nul", "1e999", "-", "\"\\x\""}) {
        json::Store s(true);
        uint64_t root;
        std::string error;
        EXPECT_FALSE(s.parse(text, root, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

// Evaluation: (document, filter, expected).
struct EvalCase {
    const char* doc;
    const char* filter;
    bool expected;
};

// Integers and floats compare by number, but other kinds never convert: 1 against "1" fails = yet
// passes !=. Unknown operators such as "==" or " =" fail the leaf, so their negation passes. An
// array attribute passes = or in if any element matches, and != only if none does. Ordering
// operators and range do not pass on arrays. Paths split on every dot, so "a." and "." reach empty
// keys, and keys are case-sensitive. Range is inclusive, and is_empty holds only for "", [] and
// {}.
const EvalCase kEval[] = {
    // Comparisons across kinds.
    {R"({"a":1})", R"(["comparison","a","=",1.0])", true},
    {R"({"a":1})", R"(["comparison","a","=","1"])", false},
    {R"({"a":1})", R"(["comparison","a","!=","1"])", true},
    {R"({"a":1})", R"(["comparison","a","<",2])", true},
    {R"({"a":1})", R"(["comparison","a","<","2"])", false},
    {R"({"a":1})", R"(["comparison","a","<=",1.0])", true},
    {R"({"a":1})", R"(["comparison","a",">=",1.5])", false},
    {R"({"a":0})", R"(["comparison","a","=",-0.0])", true},
    {R"({"a":false})", R"(["comparison","a","=",0])", false},
    {R"({"a":null})", R"(["comparison","a","=",null])", true},
    {R"({"a":"b"})", R"(["comparison","a",">","a"])", false},
    {R"({"a":9007199254740993})", R"(["comparison","a","=",9007199254740992])", true},
    {R"({"a":-5})", R"(["comparison","a","<",-4.5])", true},
    {R"({"a":1})", R"(["comparison","a","==",1])", false},
    {R"({"a":1})", R"(["not",["comparison","a","==",1]])", true},
    {R"({"a":1})", R"(["comparison","a"," =",1])", false},
    // Arrays on the attribute side.
    {R"({"a":["x","y"]})", R"(["comparison","a","=","x"])", true},
    {R"({"a":["x","y"]})", R"(["comparison","a","!=","x"])", false},
    {R"({"a":["x","y"]})", R"(["comparison","a","!=","z"])", true},
    {R"({"a":["x","y"]})", R"(["comparison","a","<","z"])", false},
    {R"({"a":[1,2]})", R"(["comparison","a",">",0])", false},
    {R"({"a":[]})", R"(["comparison","a","=","x"])", false},
    {R"({"a":[]})", R"(["comparison","a","!=","x"])", true},
    // Arrays and objects equal nothing.
    {R"({"a":[1]})", R"(["comparison","a","=",[1]])", false},
    {R"({"a":[1]})", R"(["comparison","a","!=",[1]])", true},
    {R"({"a":{}})", R"(["comparison","a","=",{}])", false},
    {R"({"a":{}})", R"(["comparison","a","!=",{}])", true},
    {R"({"a":[[1]]})", R"(["comparison","a","=",[1]])", false},
    // Absent attributes fail every leaf; the negation passes.
    {R"({"b":1})", R"(["comparison","a","!=",1])", false},
    {R"({"b":1})", R"(["not",["comparison","a","=",1]])", true},
    {R"({"b":1})", R"(["is_null","a"])", false},
    {R"({"b":1})", R"(["in","a",[1]])", false},
    {R"({"b":1})", R"(["not",["exists","a"]])", true},
    // Documents that are not objects have no attributes.
    {"5", R"(["not",["exists","a"]])", true},
    {R"("a")", R"(["exists","a"])", false},
    {R"([{"a":1}])", R"(["exists","a"])", false},
    {"null", R"(["is_null","a"])", false},
    // Paths.
    {R"({"a":{"b":2}})", R"(["comparison","a.b","=",2])", true},
    {R"({"a.b":2})", R"(["exists","a.b"])", false},
    {R"({"a":[{"0":1}]})", R"(["exists","a.0"])", false},
    {R"({"a":{"":3}})", R"(["comparison","a.","=",3])", true},
    {R"({"":{"":1}})", R"(["exists","."])", true},
    {R"({"":1})", R"(["exists",""])", true},
    {R"({"A":1})", R"(["exists","a"])", false},
    // Range.
    {R"({"p":5})", R"(["range","p",5,5])", true},
    {R"({"p":5})", R"(["range","p",6,4])", false},
    {R"({"p":"5"})", R"(["range","p",0,10])", false},
    {R"({"p":10.0})", R"(["range","p",0,10])", true},
    {R"({"p":[5]})", R"(["range","p",0,10])", false},
    // Exists, is_null, is_empty.
    {R"({"a":null})", R"(["exists","a"])", true},
    {R"({"a":null})", R"(["is_null","a"])", true},
    {R"({"a":""})", R"(["is_empty","a"])", true},
    {R"({"a":[]})", R"(["is_empty","a"])", true},
    {R"({"a":{}})", R"(["is_empty","a"])", true},
    {R"({"a":0})", R"(["is_empty","a"])", false},
    {R"({"a":false})", R"(["is_empty","a"])", false},
    {R"({"a":null})", R"(["is_empty","a"])", false},
    {R"({"a":" "})", R"(["is_empty","a"])", false},
    // In.
    {R"({"a":1})", R"(["in","a",[]])", false},
    {R"({"a":1})", R"(["in","a",[1.0,"x"]])", true},
    {R"({"a":"x"})", R"(["in","a",[1.0,"x"]])", true},
    {R"({"a":-0.0})", R"(["in","a",[0]])", true},
    {R"({"a":true})", R"(["in","a",[1,false]])", false},
    {R"({"a":null})", R"(["in","a",[null]])", true},
    {R"({"a":["q",2]})", R"(["in","a",[2]])", true},
    {R"({"a":[[1]]})", R"(["in","a",[[1]]])", false},
    {R"({"a":{"k":1}})", R"(["in","a",[{"k":1}]])", false},
    // Contains and starts_with: bytes, case-sensitive.
    {R"({"s":"hello"})", R"(["contains","s",""])", true},
    {R"({"s":"hello"})", R"(["contains","s","ell"])", true},
    {R"({"s":"hello"})", R"(["contains","s","ELL"])", false},
    {R"({"s":["hello"]})", R"(["contains","s","ell"])", false},
    {R"({"s":"caf\u00e9"})", R"(["contains","s","\u00e9"])", true},
    {R"({"s":"hello"})", R"(["starts_with","s","he"])", true},
    {R"({"s":"he"})", R"(["starts_with","s","hello"])", false},
    {R"({"s":""})", R"(["starts_with","s",""])", true},
    {R"({"s":5})", R"(["starts_with","s",""])", false},
    // Logic.
    {R"({"a":1})", R"(["and",["exists","a"],["exists","b"]])", false},
    {R"({"a":1})", R"(["or",["exists","b"],["exists","a"]])", true},
    {R"({"a":1})", R"(["not",["not",["exists","a"]]])", true},
};

// Each row gets its own one-document store; ASSERT on the filter parse stops the test at a filter
// text that fails to read, before its root would be dereferenced.
TEST(Evaluate, Table) {
    for (const EvalCase& c : kEval) {
        Docs d({c.doc});
        Filter f;
        std::string error;
        ASSERT_TRUE(search::parse_filter(c.filter, f, error)) << c.filter << ": " << error;
        EXPECT_EQ(search::evaluate_filter_ast(*f.root, d.doc(0)), c.expected) << c.doc << " / " << c.filter;
    }
}

// Documents carry k in 0..6 and s from "v0" to "v49". The filter passes k from 2 to 4, or any s
// starting with "v1" ("v1" and "v10" to "v19"), so both sides of the or decide rows.
TEST(Evaluate, ParallelMaskEqualsSequential) {
    std::mt19937 rng(3);
    std::vector<std::string> texts;
    for (int i = 0; i < 12000; ++i) {
        const int k = static_cast<int>(rng() % 7);
        texts.push_back("{\"k\":" + std::to_string(k) + ",\"s\":\"v" + std::to_string(rng() % 50) + "\"}");
    }
    Docs d(texts);
    Filter f;
    std::string error;
    ASSERT_TRUE(search::parse_filter(R"(["or",["range","k",2,4],["starts_with","s","v1"]])", f, error));
    // The three lengths fall just below, at and well above 5000 rows, and each is a prefix of the
    // same roots.
    for (size_t n : {4999u, 5000u, 12000u}) {
        std::span<const uint64_t> roots(d.roots.data(), n);
        // Every mask starts filled with 9, which is neither 0 nor 1, so any entry left unwritten
        // fails the comparison against the single-document evaluator below.
        std::vector<uint8_t> seq(n, 9), par(n, 9), dflt(n, 9);
        // The three runs differ only in the last argument (SIZE_MAX, 0 and the default), and all
        // must give the same mask.
        search::evaluate_mask(*f.root, d.store, roots, seq, SIZE_MAX);
        search::evaluate_mask(*f.root, d.store, roots, par, 0);
        search::evaluate_mask(*f.root, d.store, roots, dflt);
        EXPECT_EQ(seq, par);
        EXPECT_EQ(seq, dflt);
        for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(seq[i], search::evaluate_filter_ast(*f.root, d.doc(i)) ? 1 : 0);
    }
}

// Sorting rows by keys.
std::vector<size_t> order_of(const std::vector<std::string>& docs, std::vector<search::SortKey> keys) {
    // Parses the texts into a fresh store and returns the row indexes in sorted order; in each key
    // the flag true means descending, as the tests show.
    Docs d(docs);
    return search::sort_rows(d.store, d.roots, keys);
}

// Ascending by p gives rows 2, 4, 0 for the values 1, 2, 3, and descending gives 0, 4, 2. Either
// way, the absent row 1 and the null row 3 follow in input order.
TEST(SortKeys, AbsentAndNullGoLastInBothDirections) {
    const std::vector<std::string> docs = {R"({"p":3})", R"({"q":1})", R"({"p":1})", R"({"p":null})", R"({"p":2})"};
    EXPECT_EQ(order_of(docs, {{"p", false}}), (std::vector<size_t>{2, 4, 0, 1, 3}));
    EXPECT_EQ(order_of(docs, {{"p", true}}), (std::vector<size_t>{0, 4, 2, 1, 3}));
}

// "apple" and "Apple" tie under case folding and keep input order, 1 then 2, until r breaks the
// tie with Apple's 1 before apple's 2. The accented name sorts after the ASCII names when
// ascending and first when descending.
TEST(SortKeys, StringsIgnoreCaseAndTiesPassToTheNextKey) {
    const std::vector<std::string> docs = {R"({"n":"Banana","r":1})", R"({"n":"apple","r":2})",
                                           R"({"n":"Apple","r":1})", R"({"n":"\u00c9clair","r":0})"};
    EXPECT_EQ(order_of(docs, {{"n", false}}), (std::vector<size_t>{1, 2, 0, 3}));
    EXPECT_EQ(order_of(docs, {{"n", false}, {"r", false}}), (std::vector<size_t>{2, 1, 0, 3}));
    EXPECT_EQ(order_of(docs, {{"n", true}, {"r", true}}), (std::vector<size_t>{3, 0, 1, 2}));
}

// Ascending puts false before true and keeps the two trues in input order, 0 then 2; descending
// puts true first.
TEST(SortKeys, BooleansAndMixedKinds) {
    EXPECT_EQ(order_of({R"({"b":true})", R"({"b":false})", R"({"b":true})"}, {{"b", false}}),
              (std::vector<size_t>{1, 0, 2}));
    EXPECT_EQ(order_of({R"({"b":true})", R"({"b":false})"}, {{"b", true}}), (std::vector<size_t>{0, 1}));
    // A number and a string tie; so do two arrays and two objects.
    EXPECT_EQ(order_of({R"({"v":"a"})", R"({"v":1})"}, {{"v", false}}), (std::vector<size_t>{0, 1}));
    // All three values tie, so the rows come back in input order.
    EXPECT_EQ(order_of({R"({"v":[2]})", R"({"v":[1]})", R"({"v":{}})"}, {{"v", false}}),
              (std::vector<size_t>{0, 1, 2}));
}

// Fifty rounds of 0 to 69 rows drawn from ten kinds, each with a random direction. Whatever order
// comes back, sorting it must give 0..n-1, so every row appears exactly once.
TEST(SortKeys, AnyMixOfKindsGivesAPermutation) {
    std::mt19937 rng(9);
    const char* values[] = {"1", "0", "\"a\"", "\"B\"", "true", "null", "[1]", "{}", "2.5", "-1"};
    for (int round = 0; round < 50; ++round) {
        std::vector<std::string> docs;
        const size_t n = rng() % 70;
        for (size_t i = 0; i < n; ++i) docs.push_back(std::string("{\"v\":") + values[rng() % 10] + "}");
        std::vector<size_t> order = order_of(docs, {{"v", rng() % 2 == 0}});
        std::sort(order.begin(), order.end());
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(order[i], i);
    }
}

TEST(SortKeys, LowerCasing) {
    EXPECT_EQ(search::to_lower_utf8("ABC def"), "abc def");
    EXPECT_EQ(search::to_lower_utf8("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");  // final sigma
    EXPECT_EQ(search::to_lower_utf8("\xCE\xA3"), "\xCF\x83");                                              // lone sigma
    EXPECT_EQ(search::to_lower_utf8("\xC4\xB0"), "i\xCC\x87");  // I with dot above
    EXPECT_EQ(search::to_lower_utf8("\xE1\xBA\x9E"), "\xC3\x9F");
}

}  // namespace
