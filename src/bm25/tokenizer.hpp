// The tokeniser of the search indexes: text in, lower-cased terms out.
//
// Two paths, chosen by one flag:
//
// - plain (`normalize` false): a dictionary-free rule. The text is split at
//   every character that is not alphanumeric (an ASCII letter or digit, or a
//   character with the Alphabetic property or a numeric general category Nd,
//   Nl, No, as of Unicode 17.0), empty pieces are dropped, and each piece is
//   lower-cased on its own with the full Unicode mapping: U+0130 becomes
//   i + U+0307, and a capital sigma becomes the final form when the
//   Final_Sigma condition holds inside the piece. No locale rules. The
//   character data is the one `default_process` uses (utils/unicode_tables).
// - segmenter (`normalize` true): ICU's word break iterator (dictionary
//   segmentation for Chinese, Japanese, Thai, Lao, Khmer and Burmese) finds
//   the words; each word is NFKC-normalised and case-folded, and accents are
//   stripped from letters of the Latin, Greek and Cyrillic scripts only, where
//   a diacritic is an accent; elsewhere (Indic vowel signs, Thai, Hebrew and
//   Arabic marks) a mark carries the word and is kept. Separators, and any
//   word that normalises to nothing, are dropped. ICU's data is loaded once
//   per process; every thread gets its own iterator.
//
// Both are pure functions of the text and the flag and may run on any number
// of threads at once. Input is UTF-8; a malformed sequence counts as one
// separator character on the plain path.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace search {

// The plain path as an iterator: each call of `next` writes the next token
// into `token` (replacing its contents) and returns true, or returns false at
// the end of the text. The text must outlive the tokenizer.
class PlainTokenizer {
public:
    explicit PlainTokenizer(std::string_view text) noexcept : text_(text) {}
    bool next(std::string& token);

private:
    std::string_view text_;
    size_t pos_ = 0;
    std::vector<uint32_t> cps_;  // code points of a non-ASCII piece
};

// Appends the plain path's tokens of `text` to `out`.
void tokenise_plain(std::string_view text, std::vector<std::string>& out);

// Appends the segmenter path's tokens of `text` to `out`.
void tokenise_segmented(std::string_view text, std::vector<std::string>& out);

// Replaces `out` with the code points of UTF-8 `text` (a malformed sequence
// gives U+FFFD).
void decode_utf8(std::string_view text, std::vector<uint32_t>& out);

// The token list of `text` on the chosen path, in text order, one token per
// occurrence.
std::vector<std::string> tokenise(std::string_view text, bool normalize);

}  // namespace search
