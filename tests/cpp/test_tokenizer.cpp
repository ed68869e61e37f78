/*
 * Checks the search tokenisers against expected token lists. Each table row runs through both the
 * vector-filling tokenise_plain and tokenise with its flag false, so those two plain paths must
 * agree. The PlainTokenizer iterator must yield the same tokens one at a time. tokenise with the
 * flag true is checked for splitting, lowercasing, accent folding and splitting unspaced Chinese.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bm25/tokenizer.hpp"

namespace {

using Tokens = std::vector<std::string>;

// One row holds UTF-8 input and the exact tokens expected, in order; an empty list means the input
// holds no token.
struct Case {
    const char* text;
    Tokens tokens;
};

TEST(PlainTokenizer, Table) {
    const Case cases[] = {
        {"", {}},
        {" -_ ", {}},
        {"Hello, World!", {"hello", "world"}},
        {"foo_bar-baz", {"foo", "bar", "baz"}},
        {"a1.5", {"a1", "5"}},
        {"x\xC2\xB2", {"x\xC2\xB2"}},                        // U+00B2 is a number
        {"a a A", {"a", "a", "a"}},
        {"caf\xC3\xA9", {"caf\xC3\xA9"}},                    // U+00E9
        {"cafe\xCC\x81", {"cafe"}},                          // U+0301 separates
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"}},  // final sigma
        {"\xCE\xA3", {"\xCF\x83"}},
        {"\xC4\xB0stanbul", {"i\xCC\x87stanbul"}},
        {"Stra\xC3\x9F" "e", {"stra\xC3\x9F" "e"}},
        {"\xE1\xBA\x9E", {"\xC3\x9F"}},                      // U+1E9E
        {"a\xC3\x97" "b", {"a", "b"}},                       // U+00D7 separates
        {"\xFF" "ab\xC3", {"ab"}},                           // malformed bytes separate
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        search::tokenise_plain(c.text, got);
        // Streaming the text into the message names the failing row.
        EXPECT_EQ(got, c.tokens) << c.text;
        EXPECT_EQ(search::tokenise(c.text, false), c.tokens) << c.text;
    }
}

TEST(PlainTokenizer, IteratorMatchesList) {
    const std::string text = "One two\xE3\x80\x80THREE \xCE\xA3\xCE\xA3 four";
    search::PlainTokenizer it(text);
    std::vector<std::string> got;
    std::string tok;
    while (it.next(tok)) got.push_back(tok);
    EXPECT_EQ(got, search::tokenise(text, false));
    // The text has five words across mixed separators; the fourth checks how two sigma letters
    // fold.
    EXPECT_EQ(got.size(), 5u);
    EXPECT_EQ(got[3], "\xCF\x83\xCF\x82");
}

TEST(Segmenter, SplitsAndNormalises) {
    EXPECT_EQ(search::tokenise("Hello, World!", true), (Tokens{"hello", "world"}));
    EXPECT_EQ(search::tokenise("Caf\xC3\xA9", true), (Tokens{"cafe"}));
    // Text of only punctuation and spaces yields no token.
    EXPECT_TRUE(search::tokenise("  ,.; ", true).empty());
    // Chinese: 我们喜欢学习 splits into several words.
    EXPECT_GE(search::tokenise("\xE6\x88\x91\xE4\xBB\xAC\xE5\x96\x9C\xE6\xAC\xA2\xE5\xAD\xA6\xE4\xB9\xA0", true).size(), 2u);
}

}  // namespace
