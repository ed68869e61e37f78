// The character tables and the normaliser core: table lookups on known
// characters, and the ASCII fast path against the general path of every
// code-unit width.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "utils/default_process.hpp"
#include "utils/unicode_tables.hpp"

namespace {

namespace u = utils::unicode;

// One expected row: a code point and the exact flag byte char_flags must return for it. The whole
// byte is compared, so an extra bit fails just like a missing one, and 0 means every flag is
// clear.
struct FlagCase {
    uint32_t cp;
    uint8_t flags;
};

// The rows cover ASCII, Latin-1, combining marks and letters whose flags come from more than their
// general category. They also cover a surrogate, private use, an emoji, the last code point and
// two values above the Unicode range; the last six all expect no flags.
TEST(UnicodeTables, Flags) {
    const FlagCase cases[] = {
        {'A', u::kAlnum | u::kCased},
        {'0', u::kAlnum},
        {' ', u::kWhiteSpace},
        {'\'', u::kCaseIgnorable},
        {0x00AA, u::kAlnum | u::kCased},          // feminine ordinal: Other_Lowercase
        {0x00B2, u::kAlnum},                      // superscript two: No
        {0x00A0, u::kWhiteSpace},
        {0x00A9, 0},
        {0x0345, u::kAlnum | u::kCased | u::kCaseIgnorable},
        {0x02B0, u::kAlnum | u::kCased | u::kCaseIgnorable},
        {0x0301, u::kCaseIgnorable},
        {0x2160, u::kAlnum | u::kCased},          // Roman numeral one: Nl
        {0x3000, u::kWhiteSpace},
        {0x3007, u::kAlnum},
        {0x24B6, u::kAlnum | u::kCased},          // circled capital A: So, Other_Alphabetic
        {0xD800, 0},
        {0xE000, 0},
        {0x1F600, 0},
        {0x1D400, u::kAlnum | u::kCased},
        {0x10FFFF, 0},
        {0x110000, 0},
        {0xFFFFFFFF, 0},
    };
    // Streaming std::hex makes a failure print the code point in hexadecimal.
    for (const FlagCase& c : cases) EXPECT_EQ(utils::char_flags(c.cp), c.flags) << std::hex << c.cp;
}

// The first entry shifted right by four bits must be zero, and every entry must be strictly
// greater than the one before, so the table holds no duplicates. For the lowercase runs, each run
// must end before the next one starts, so no two runs overlap.
TEST(UnicodeTables, RangesAreSorted) {
    EXPECT_EQ(u::kPropRanges[0] >> 4, 0u);
    for (size_t i = 1; i < std::size(u::kPropRanges); ++i) EXPECT_LT(u::kPropRanges[i - 1], u::kPropRanges[i]);
    for (size_t i = 1; i < std::size(u::kLowerRuns); ++i) EXPECT_LT(u::kLowerRuns[i - 1].last, u::kLowerRuns[i].first);
}

// The expected full lowercase mapping is a sequence, because one code point can lower to more than
// one.
struct LowerCase {
    uint32_t cp;
    std::vector<uint32_t> lower;
};

TEST(UnicodeTables, LowerCase) {
    const LowerCase cases[] = {
        {'A', {'a'}},        {'a', {'a'}},          {'1', {'1'}},          {0x00C9, {0x00E9}},
        {0x00DF, {0x00DF}},  {0x0130, {'i', 0x0307}}, {0x0100, {0x0101}},   {0x0101, {0x0101}},
        {0x0178, {0x00FF}},  {0x01C5, {0x01C6}},    {0x03A3, {0x03C3}},    {0x1E9E, {0x00DF}},
        {0x2160, {0x2170}},  {0x24B6, {0x24D0}},    {0x10400, {0x10428}}, {0x1E900, {0x1E922}},
        {0x212A, {'k'}},     {0x2126, {0x03C9}},    {0x1F88, {0x1F80}},    {0x4E00, {0x4E00}},
    };
    for (const LowerCase& c : cases) {
        // Three slots are the most room to_lower_full gets here; n is how many it wrote. For
        // example, 0x0130 writes two: 'i' and 0x0307.
        uint32_t out[3];
        const size_t n = utils::to_lower_full(c.cp, out);
        EXPECT_EQ(std::vector<uint32_t>(out, out + n), c.lower) << std::hex << c.cp;
    }
}

// Widens each byte of s to a unit of type T and runs the general normaliser on it. Every alphabet
// byte is below 0x80, so widening keeps its value even where char is signed.
template <class T>
std::vector<uint32_t> general(const std::string& s) {
    std::vector<T> units(s.begin(), s.end());
    std::vector<uint32_t> out;
    utils::default_process(units.data(), units.size(), out);
    return out;
}

TEST(DefaultProcess, AsciiPathMatchesGeneralPath) {
    // The fixed seed makes a failing string reproduce. Lengths run 0..11, so the empty string is
    // among the inputs.
    std::mt19937 rng(11);
    const std::string alphabet = "aZ09 -!\t_\x7f\x01.Mq";
    for (int iter = 0; iter < 5000; ++iter) {
        std::string s(rng() % 12, ' ');
        for (char& c : s) c = alphabet[rng() % alphabet.size()];
        // The buffer is as long as the input and is then cut to the count default_process_ascii
        // returns, so its output must never be longer than its input.
        std::string fast(s.size(), '\0');
        fast.resize(utils::default_process_ascii(reinterpret_cast<const uint8_t*>(s.data()), s.size(),
                                                 reinterpret_cast<uint8_t*>(fast.data())));
        // The bytes are widened so they compare against the 32-bit output of all three general
        // runs.
        const std::vector<uint32_t> expect(fast.begin(), fast.end());
        EXPECT_EQ(general<uint8_t>(s), expect) << s;
        EXPECT_EQ(general<uint16_t>(s), expect) << s;
        EXPECT_EQ(general<uint32_t>(s), expect) << s;
    }
}

// Traced: 0x03A3 after 0x039F and before a space lowers to final sigma 0x03C2, while the one after
// the space lowers to 0x03C3. 0x0130 becomes 'i' plus 0x0307. The return value is the largest
// output code point, 0x03C3.
TEST(DefaultProcess, MaxCodePointAndSigma) {
    const std::vector<uint32_t> in = {0x039F, 0x03A3, ' ', 0x03A3, 0x0130};
    std::vector<uint32_t> out;
    EXPECT_EQ(utils::default_process(in.data(), in.size(), out), 0x03C3u);
    EXPECT_EQ(out, (std::vector<uint32_t>{0x03BF, 0x03C2, ' ', 0x03C3, 'i', 0x0307}));
    // A hyphen, a surrogate and a value above the range leave nothing and return 0. out still held
    // the previous result, so the empty check also shows the call replaces its contents instead of
    // appending.
    const std::vector<uint32_t> none = {'-', 0xD800, 0x110000};
    EXPECT_EQ(utils::default_process(none.data(), none.size(), out), 0u);
    EXPECT_TRUE(out.empty());
}

}  // namespace
