// The segmenter path on ICU.
//
// Words: ICU's word break iterator over the root locale. Its rules follow
// UAX #29, and for runs of Han, Hiragana, Katakana, Thai, Lao, Khmer and
// Myanmar letters it switches to dictionary segmentation; the rule status of
// each segment says whether it is a word (letters, numbers, kana, ideographs)
// or something else (spaces, punctuation, symbols), which is dropped.
//
// Normalisation of a word, in order:
// 1. NFKC with case folding (compatibility forms unified, lower-cased);
// 2. lossy: canonical decomposition, then a nonspacing mark is dropped when
//    the letter it sits on belongs to the Latin, Greek or Cyrillic script,
//    where diacritics are accents (café, ελληνικά, й); marks on letters of
//    other scripts stay, since there they are vowels or consonant signs and
//    dropping them would merge different words; the result is recomposed.
// A word that comes out empty (only marks, say) is dropped.
//
// Thread safety: ICU's normaliser instances are process-wide singletons that
// ICU creates once and that are safe to share. A break iterator has state, so
// each thread keeps its own, created on first use from ICU's cached rules and
// dictionaries (ICU loads those once per process, under its own locking).
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>

#include <pthread.h>

#include <climits>
#include <memory>
#include <new>
#include <stdexcept>

#include "bm25/tokenizer.hpp"

namespace search {
namespace {

struct Normalizers {
    const icu::Normalizer2* casefold = nullptr;  // NFKC_Casefold
    const icu::Normalizer2* nfd = nullptr;
    const icu::Normalizer2* nfc = nullptr;
};

const Normalizers& normalizers() {
    static const Normalizers n = [] {
        UErrorCode status = U_ZERO_ERROR;
        Normalizers r;
        r.casefold = icu::Normalizer2::getNFKCCasefoldInstance(status);
        r.nfd = icu::Normalizer2::getNFDInstance(status);
        r.nfc = icu::Normalizer2::getNFCInstance(status);
        if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
        if (U_FAILURE(status)) throw std::runtime_error("ICU normaliser data unavailable");
        return r;
    }();
    return n;
}

// Each thread's iterator is reached through a plain thread-local pointer,
// which costs nothing at the thread's first use. A thread-local object with a
// destructor would have the C library record that destructor then, and it
// ends the process when it cannot allocate the record. A key's destructor
// deletes the iterator when the thread ends; setting the key allocates
// nothing for the first keys of a process and reports ENOMEM for later ones.
thread_local icu::BreakIterator* thread_iterator = nullptr;

void delete_iterator(void* it) noexcept { delete static_cast<icu::BreakIterator*>(it); }

pthread_key_t iterator_key() {
    static const pthread_key_t key = [] {
        pthread_key_t k;
        if (pthread_key_create(&k, delete_iterator) != 0) {
            throw std::runtime_error("no thread-specific data key left for the word break iterator");
        }
        return k;
    }();
    return key;
}

icu::BreakIterator& word_iterator() {
    if (thread_iterator == nullptr) {
        const pthread_key_t key = iterator_key();
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !it) {
            if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
            throw std::runtime_error("ICU word break data unavailable");
        }
        if (pthread_setspecific(key, it.get()) != 0) throw std::bad_alloc();
        thread_iterator = it.release();
    }
    return *thread_iterator;
}

bool accent_script(UScriptCode sc) noexcept {
    return sc == USCRIPT_LATIN || sc == USCRIPT_GREEK || sc == USCRIPT_CYRILLIC;
}

void check(UErrorCode status) {
    if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
}

icu::UnicodeString normalise_word(const icu::UnicodeString& word, const Normalizers& n) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString folded = n.casefold->normalize(word, status);
    check(status);
    icu::UnicodeString decomposed = n.nfd->normalize(folded, status);
    check(status);
    icu::UnicodeString kept;
    UScriptCode base_script = USCRIPT_COMMON;
    bool dropped = false;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        i += U16_LENGTH(c);
        if (u_charType(c) == U_NON_SPACING_MARK) {
            if (accent_script(base_script)) {
                dropped = true;
                continue;
            }
        } else {
            UErrorCode sc_status = U_ZERO_ERROR;
            base_script = uscript_getScript(c, &sc_status);
            if (U_FAILURE(sc_status)) base_script = USCRIPT_COMMON;
        }
        kept.append(c);
    }
    if (!dropped) return folded;
    icu::UnicodeString out = n.nfc->normalize(kept, status);
    check(status);
    return out;
}

}  // namespace

void tokenise_segmented(std::string_view text, std::vector<std::string>& out) {
    if (text.empty()) return;
    // ICU indexes text with 32-bit signed integers.
    if (text.size() > static_cast<size_t>(INT32_MAX) / 2) throw std::bad_alloc();
    const Normalizers& n = normalizers();
    icu::BreakIterator& it = word_iterator();
    const icu::UnicodeString utext =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    it.setText(utext);
    int32_t start = it.first();
    std::string utf8;
    for (int32_t end = it.next(); end != icu::BreakIterator::DONE; start = end, end = it.next()) {
        if (it.getRuleStatus() == UBRK_WORD_NONE) continue;
        const icu::UnicodeString word = normalise_word(icu::UnicodeString(utext, start, end - start), n);
        if (word.isEmpty()) continue;
        utf8.clear();
        word.toUTF8String(utf8);
        out.push_back(utf8);
    }
    // The iterator keeps an alias of the text; drop it before the text goes.
    it.setText(icu::UnicodeString());
}

}  // namespace search
