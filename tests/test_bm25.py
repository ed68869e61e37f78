"""BM25 indexes: the tokeniser, the four weighting schemes, scores, masks,
batch scoring, inspection and pickling.

Scores are checked to the bit against a plain re-statement of the formulas
kept here (`Reference`), which walks every document's terms in query order;
the module walks an inverted index instead.
"""
import gc
import math
import os
import pickle
import platform
import random
import re
import signal
import time
import unicodedata

import pytest

import _sorvane as m

CLASSES = [m.BM25Index, m.BM25L, m.BM25Plus, m.BM25T]
DELTA = {m.BM25L: 0.5, m.BM25Plus: 1.0}


def tokens(text, normalize=False):
    """The tokeniser's output for `text`, read through explain's rows."""
    return [row[0] for row in m.BM25Index(["x"], normalize=normalize).explain(text, 0)]


def ascii_tokens(text):
    return re.findall(r"[a-z0-9]+", text.lower())


def clog(x):
    """The C library's log: NaN below zero, -inf at zero."""
    if math.isnan(x) or x < 0:
        return math.nan
    return -math.inf if x == 0 else math.log(x)


def same_float(a, b):
    """Equal to the bit, the sign of zero included (NaN equals NaN)."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


class Reference:
    """The index as the formulas define it, over ASCII texts."""

    def __init__(self, cls, corpus, k1=1.5, b=0.75, delta=None):
        docs = [ascii_tokens(t) for t in corpus]
        n = len(docs)
        avgdl = sum(len(d) for d in docs) / n if n else 1.0
        df = {}
        for d in docs:
            for t in set(d):
                df[t] = df.get(t, 0) + 1
        if delta is None:
            delta = DELTA.get(cls, 0.0)
        self.idf = {}
        for t, f in df.items():
            if cls is m.BM25L:
                self.idf[t] = math.log((n + 1.0) / (f + 0.5))
            elif cls is m.BM25Plus:
                self.idf[t] = math.log((n + 1.0) / f)
            else:
                self.idf[t] = math.log(((n - f) + 0.5) / (f + 0.5) + 1.0)

        def L(d):
            return (len(d) * b) / avgdl + (1.0 - b)

        term_k1 = {}
        if cls is m.BM25T:
            g = 1.0 if abs(k1 - 1.0) < 2.220446049250313e-16 else clog(k1) * (k1 / (k1 - 1.0))
            sums = {}
            for d in docs:  # each term's sum runs over its documents in order
                counts = {}
                for t in d:
                    counts[t] = counts.get(t, 0) + 1
                for t, c in counts.items():
                    sums[t] = sums.get(t, 0.0) + clog(c / L(d) + 1.0)
            for t in df:
                mean = sums[t] / df[t]
                term_k1[t] = (g - mean) * (g - mean)
        self.tf_norm = []
        for d in docs:
            w = {}
            for t in set(d):
                tf = float(d.count(t))
                if cls is m.BM25Index:
                    w[t] = tf * (1.0 + k1) / (tf + L(d) * k1)
                elif cls is m.BM25Plus:
                    w[t] = tf * (1.0 + k1) / (tf + L(d) * k1) + delta
                elif cls is m.BM25L:
                    c = tf / L(d)
                    w[t] = (delta + c) * (1.0 + k1) / (delta + (c + k1))
                else:
                    c = tf / L(d)
                    k = term_k1[t]
                    w[t] = c * (k + 1.0) / (c + k)
            self.tf_norm.append(w)

    def scores(self, query):
        q = ascii_tokens(query)
        out = []
        for w in self.tf_norm:
            s = -0.0
            for t in q:
                s += self.idf.get(t, 0.0) * w.get(t, 0.0)
            out.append(s)
        return out


WORDS = "apple banana cherry date elder fig grape honey iris jade kiwi lemon".split()


def random_corpus(rng, n, words=WORDS, max_len=8):
    return [" ".join(rng.choice(words) for _ in range(rng.randrange(max_len + 1))) for _ in range(n)]


def make(cls, corpus, **kw):
    return cls(corpus, **kw)


# ---- tokeniser ----

@pytest.mark.parametrize("text, expected", [
    ("", []),
    (" -_ \t", []),
    ("Hello, World!", ["hello", "world"]),
    ("foo_bar-baz", ["foo", "bar", "baz"]),
    ("a1.5", ["a1", "5"]),
    ("x\u00b2", ["x\u00b2"]),
    ("a a A", ["a", "a", "a"]),
    ("caf\u00e9", ["caf\u00e9"]),
    ("cafe\u0301", ["cafe"]),
    ("\u039f\u0394\u039f\u03a3", ["\u03bf\u03b4\u03bf\u03c2"]),
    ("\u03a3", ["\u03c3"]),
    ("\u03a3\u03a3 \u039f\u03a3\u0345", ["\u03c3\u03c2", "\u03bf\u03c2\u0345"]),
    ("\u0130stanbul", ["i\u0307stanbul"]),
    ("Stra\u00dfe \u1e9e", ["stra\u00dfe", "\u00df"]),
    ("\u00aa\u00b5\u00ba\u00bc", ["\u00aa\u00b5\u00ba\u00bc"]),
    ("a\u00d7b\u00f7c\u00a9d", ["a", "b", "c", "d"]),
    ("\u0345", ["\u0345"]),                       # an Alphabetic mark is a letter
    ("\u65e5\u672c\u8a9e\u3067\u3059\u3002\u6771\u4eac", ["\u65e5\u672c\u8a9e\u3067\u3059", "\u6771\u4eac"]),
])
def test_plain_tokens(text, expected):
    assert tokens(text) == expected


def test_plain_tokens_match_default_process():
    # default_process blanks exactly the separators and lower-cases with the
    # same Unicode 17.0 data (Final_Sigma included, blanks ending the
    # context), so its blank-separated words are the plain path's tokens.
    rng = random.Random(14)
    pool = ("aAzZ09 _-.,\u00e9\u00c9\u0130\u03a3\u039f\u0345\u02b0\u0301\u00b2\u00d7"
            "\u1c89\u1c8a\u0915\u093e\u3007\u65e5\u0e01\u0e34\U00010400\U0001e900\U0001f600\u2160")
    for _ in range(400):
        text = "".join(rng.choice(pool) for _ in range(rng.randrange(12)))
        assert tokens(text) == [t for t in m.default_process(text).split(" ") if t], repr(text)


# The plain rule restated from its definition: a character is part of a word
# when it is an ASCII letter or digit, or from U+0080 on when it is Alphabetic
# or a number (Nd, Nl, No); every other character splits; each piece is
# lower-cased on its own. Letters (L*) are all Alphabetic; among marks and
# symbols the interpreter's tables cannot tell Alphabetic, so the random texts
# draw those only from the lists here.
ALPHABETIC_NON_LETTERS = {"\u0345", "\u093e", "\u0e34", "\u05b0", *map(chr, range(0x24B6, 0x24EA))}
NON_ALPHABETIC_NON_LETTERS = {"\u0301", "\u0307", "\u0483", "\u00a9", "\u2122", "\u00ae", "\U0001f600"}


def rule_word_char(ch):
    if ch < "\x80":
        return ch.isalnum()
    if ch in ALPHABETIC_NON_LETTERS:
        return True
    cat = unicodedata.category(ch)
    return cat[0] == "L" or cat in ("Nd", "Nl", "No")


def rule_tokens(text):
    pieces, piece = [], ""
    for ch in text + " ":
        if rule_word_char(ch):
            piece += ch
        elif piece:
            pieces.append(piece)
            piece = ""
    return [p.lower() for p in pieces]


RULE_RANGES = [(0x20, 0x7F), (0x80, 0x2FF), (0x370, 0x52F), (0x531, 0x58A), (0x5D0, 0x5F4), (0x600, 0x6FF),
               (0x900, 0x97F), (0xE00, 0xE5B), (0x2000, 0x2064), (0x2070, 0x218B), (0x2460, 0x24FF),
               (0x2200, 0x22FF), (0x3040, 0x30FF), (0x4E00, 0x4E40), (0xFF00, 0xFF60), (0x10400, 0x1044F),
               (0x1D400, 0x1D4FF)]


def rule_pool():
    pool = sorted(ALPHABETIC_NON_LETTERS | NON_ALPHABETIC_NON_LETTERS) + ["\u0130", "\u03a3", "\u1e9e"]
    for lo, hi in RULE_RANGES:
        for cp in range(lo, hi):
            cat = unicodedata.category(chr(cp))
            if cat[0] not in "CM" and cat != "So":
                pool.append(chr(cp))
    return pool


def test_plain_tokens_follow_the_rule():
    rng = random.Random(1501)
    pool = rule_pool()
    for _ in range(1500):
        text = "".join(rng.choice(pool) if rng.random() < 0.7 else rng.choice("aZ9 -\u03a3")
                       for _ in range(rng.randrange(30)))
        assert tokens(text) == rule_tokens(text), ascii(text)


def test_unicode_17_letters_beyond_the_interpreter():
    # U+1C89 (Cyrillic capital TJE, Unicode 16) lowers to U+1C8A; U+10D50
    # (Garay capital, Unicode 16) lowers to U+10D70; the interpreters' own tables are older.
    assert tokens("\u1c89x") == ["\u1c8ax"]
    assert tokens("a\U00010d50b") == ["a\U00010d70b"]


def test_segmenter_splits_scripts_without_spaces():
    zh = tokens("\u6211\u4eec\u559c\u6b22\u5b66\u4e60\u4e2d\u6587", True)   # 我们喜欢学习中文
    assert len(zh) >= 3 and "".join(zh) == "\u6211\u4eec\u559c\u6b22\u5b66\u4e60\u4e2d\u6587"
    th = tokens("\u0e20\u0e32\u0e29\u0e32\u0e44\u0e17\u0e22\u0e07\u0e48\u0e32\u0e22", True)  # ภาษาไทยง่าย
    assert len(th) >= 2
    assert tokens("\u6211\u4eec\u559c\u6b22\u5b66\u4e60\u4e2d\u6587") == ["\u6211\u4eec\u559c\u6b22\u5b66\u4e60\u4e2d\u6587"]


@pytest.mark.parametrize("text, expected", [
    ("Hello, World!", ["hello", "world"]),
    ("Caf\u00e9 na\u00efve \u00c9T\u00c9", ["cafe", "naive", "ete"]),      # Latin accents go
    ("\u0395\u039b\u039b\u0397\u039d\u0399\u039a\u0391 \u03ac", ["ελληνικα", "α"]),
    ("\uff26\uff55\uff4c\uff4c", ["full"]),                                 # NFKC width folding
    ("  ,.; -- ", []),
    ("\u0301\u0301", []),                                                   # nothing word-like
])
def test_segmenter_normalises(text, expected):
    assert tokens(text, True) == expected


def test_segmenter_keeps_marks_that_carry_words():
    # Hindi कि / का / के differ only in their vowel signs: stripping them would
    # merge three words into one.
    got = tokens("\u0915\u093f \u0915\u093e \u0915\u0947", True)
    assert len(got) == 3 and len(set(got)) == 3
    # Thai tone marks likewise.
    assert tokens("\u0e44\u0e01\u0e48", True) != tokens("\u0e44\u0e01", True)


def test_segmenter_same_path_for_documents_and_queries():
    corpus = ["\u6211\u4eec\u559c\u6b22\u5b66\u4e60\u4e2d\u6587", "\u4eca\u5929\u5929\u6c14\u5f88\u597d", "Caf\u00e9 cr\u00e8me"]
    idx = m.BM25Index(corpus, normalize=True)
    word = tokens(corpus[0], True)[0]
    s = idx.get_scores(word)
    assert s[0] > 0 and s[1] == 0 and s[2] == 0
    assert idx.get_scores("CAFE")[2] > 0
    plain = m.BM25Index(corpus)
    assert plain.get_scores(word)[0] == 0  # the whole run is one plain token


def test_segmenter_on_worker_threads():
    corpus = ["\u0e20\u0e32\u0e29\u0e32\u0e44\u0e17\u0e22 %d" % i for i in range(50)] + ["\u6211\u4eec\u559c\u6b22"]
    idx = m.BM25Plus(corpus, normalize=True)
    queries = ["\u0e20\u0e32\u0e29\u0e32 %d" % i for i in range(40)] + ["\u559c\u6b22"]
    assert idx.get_batch_scores(queries) == [idx.get_scores(q) for q in queries]


# ---- build and scores against the formulas ----

def test_one_document_values():
    # A document whose tokens are a, a, b (avgdl 3, L 1.0).
    expect = {
        m.BM25Index: ({"a": 0.28768207245178085, "b": 0.28768207245178085}, {"a": 1.4285714285714286, "b": 1.0}),
        m.BM25L: ({"a": 0.28768207245178085, "b": 0.28768207245178085}, {"a": 1.5625, "b": 1.25}),
        m.BM25Plus: ({"a": 0.6931471805599453, "b": 0.6931471805599453}, {"a": 2.428571428571429, "b": 2.0}),
        m.BM25T: ({"a": 0.28768207245178085, "b": 0.28768207245178085}, {"a": 1.0068886392372234, "b": 1.0}),
    }
    for cls, (idf, vec) in expect.items():
        kw = {"delta": 0.5} if cls is m.BM25L else {}
        idx = cls(["a a b"], 1.5, 0.75, **kw)
        assert idx.get_idf_map() == idf
        assert idx.get_document_vector(0) == vec


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("params", [{}, {"k1": 1.2, "b": 0.3}, {"k1": 1.0, "b": 1.0}, {"k1": 2.5, "b": 0.0}])
def test_against_formulas(cls, params):
    rng = random.Random(hash((cls.__name__, tuple(params.items()))) & 0xFFFF)
    for trial in range(6):
        corpus = random_corpus(rng, rng.randrange(0, 40))
        if trial == 0:
            corpus += ["", "apple apple", "apple apple"]  # empty and duplicate documents
        if trial == 1:
            # More distinct terms than the term table first holds: it grows.
            corpus += [" ".join("t%d" % i for i in range(j, j + 50)) for j in range(0, 2000, 50)]
        idx = cls(corpus, **params)
        ref = Reference(cls, corpus, **params)
        assert idx.num_docs == len(corpus)
        assert idx.get_idf_map() == ref.idf
        for d in range(len(corpus)):
            assert idx.get_document_vector(d) == ref.tf_norm[d]
        for _ in range(8):
            q = " ".join(rng.choice(WORDS + ["zebra", "APPLE"]) for _ in range(rng.randrange(5)))
            got, want = idx.get_scores(q), ref.scores(q)
            assert all(same_float(a, b) for a, b in zip(got, want)) and len(got) == len(want), q


@pytest.mark.parametrize("cls", CLASSES)
def test_odd_parameters_keep_the_formula(cls):
    # Negative and NaN parameters give weights of either sign, zeros of
    # either sign and NaN; scores still follow the per-document sum.
    rng = random.Random(7)
    corpus = random_corpus(rng, 30)
    for k1, b in [(-1.0, 0.75), (-3.0, 5.0), (0.0, 0.0), (float("nan"), 0.75), (1.5, float("inf"))]:
        idx = cls(corpus, k1=k1, b=b)
        ref = Reference(cls, corpus, k1=k1, b=b)
        for q in ["apple", "apple banana apple", "", "zebra", "kiwi lemon"]:
            got = idx.get_scores(q)
            assert all(same_float(a, b) for a, b in zip(got, ref.scores(q))), (k1, b, q)


@pytest.mark.parametrize("cls", CLASSES)
def test_long_documents_and_large_counts(cls):
    # Term counts above one byte, and a document of 2^16 tokens or more,
    # which takes the per-document length path.
    for corpus in (["a " * 300 + "b", "a b", "b c"], ["a " * 70000 + "b", "a b", "b c " * 20]):
        idx = cls(corpus)
        ref = Reference(cls, corpus)
        assert idx.get_idf_map() == ref.idf
        assert [idx.get_document_vector(d) for d in range(3)] == ref.tf_norm
        for q in ["a", "b a", "c c"]:
            assert idx.get_scores(q) == ref.scores(q)
        assert idx.get_top_n("a b", 2) == [(corpus[d], s) for d, s in sorted(
            enumerate(ref.scores("a b")), key=lambda x: -x[1])[:2]]


def test_signs_of_zero_and_repeats():
    idx = m.BM25Index(["apple banana", "cherry", ""])
    assert [math.copysign(1, s) for s in idx.get_scores("")] == [-1, -1, -1]
    assert [math.copysign(1, s) for s in idx.get_scores("- _")] == [-1, -1, -1]
    assert [math.copysign(1, s) for s in idx.get_scores("zebra")] == [1, 1, 1]
    one, two = idx.get_scores("apple"), idx.get_scores("apple apple")
    assert two == [2 * s for s in one]


def test_empty_corpus_and_empty_documents():
    idx = m.BM25Index([])
    assert idx.num_docs == 0
    assert idx.get_scores("a") == [] and idx.get_scores_filtered("a", [True]) == []
    assert idx.get_batch_scores(["a", "b"]) == [[], []]
    assert idx.get_idf_map() == {} and idx.get_top_n("a") == []
    blank = m.BM25Index(["", " - "])
    assert blank.get_idf_map() == {} and blank.get_document_vector(1) == {}
    assert blank.get_scores("a") == [0.0, 0.0]


@pytest.mark.parametrize("cls, sizes", [(m.BM25Index, (9999, 10000, 12345)), (m.BM25L, (10000,)),
                                         (m.BM25Plus, (10000,)), (m.BM25T, (10001,))])
def test_large_corpus_parallel_path_matches_formula(cls, sizes):
    rng = random.Random(99)
    words = ["w%d" % i for i in range(300)]
    for n in sizes:
        corpus = random_corpus(rng, n, words, 6)
        idx = cls(corpus)
        ref = Reference(cls, corpus)
        for q in ["w1 w2", "w7 w7 w250", "", "nothing"]:
            got = idx.get_scores(q)
            assert all(same_float(a, b) for a, b in zip(got, ref.scores(q))), (n, q)
        queries = ["w%d w%d" % (rng.randrange(300), rng.randrange(300)) for _ in range(6)]
        assert idx.get_batch_scores(queries) == [idx.get_scores(q) for q in queries]


# ---- masks ----

def test_masks():
    corpus = ["apple", "apple banana", "banana", "apple apple", "cherry"]
    idx = m.BM25Index(corpus)
    full = idx.get_scores("apple")
    assert idx.get_scores_filtered("apple") == full
    assert idx.get_scores_filtered("apple", None) == full
    assert idx.get_scores_filtered("apple", [False, True]) == [0.0] + full[1:]
    assert idx.get_scores_filtered("apple", [True] * 5 + [False] * 3) == full
    assert idx.get_scores_filtered("apple", (False,) * 5) == [0.0] * 5
    out = idx.get_scores_filtered("", [False, True])
    assert math.copysign(1, out[0]) == 1 and math.copysign(1, out[1]) == -1
    assert idx.get_top_n_filtered("apple", 5, [True, False]) == [
        p for p in idx.get_top_n("apple", 5) if p[0] != "apple banana"]


def test_mask_errors():
    idx = m.BM25Index(["a", "b"])
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        idx.get_scores_filtered("a", "ab")
    with pytest.raises(TypeError, match="allowed"):
        idx.get_scores_filtered("a", [1, 0])
    with pytest.raises(TypeError, match="allowed"):
        idx.get_scores_filtered("a", {True, False})
    with pytest.raises(TypeError, match="allowed"):
        idx.get_top_n_filtered("a", 2, [True, None])


def test_numpy_mask():
    np = pytest.importorskip("numpy")
    idx = m.BM25Index(["apple", "apple pie", "pie"])
    mask = np.array([True, False, True])
    assert idx.get_scores_filtered("apple", mask) == idx.get_scores_filtered("apple", [True, False, True])
    assert idx.get_scores_filtered("apple", [np.bool_(False)])[0] == 0.0


# ---- batch ----

class MadeOnDemand:
    """A sequence that is neither a list nor a tuple and makes each text anew
    when asked: nothing but the call holds the texts it read. The collection
    frees what PyPy keeps of the texts read before once nothing holds them."""

    def __init__(self, texts):
        self.texts = texts

    def __len__(self):
        return len(self.texts)

    def __getitem__(self, i):
        gc.collect()
        return self.texts[i].encode().decode()


def test_batch():
    rng = random.Random(3)
    corpus = random_corpus(rng, 200)
    for cls in CLASSES:
        idx = cls(corpus)
        queries = [" ".join(rng.sample(WORDS, 2)) for _ in range(30)] + ["", "zebra"]
        assert idx.get_batch_scores(queries) == [idx.get_scores(q) for q in queries]
        assert idx.get_batch_scores(tuple(queries[:2])) == [idx.get_scores(q) for q in queries[:2]]
    idx = m.BM25Index(corpus)
    assert idx.get_batch_scores(MadeOnDemand(queries[:8])) == [idx.get_scores(q) for q in queries[:8]]
    assert idx.get_batch_scores([]) == []
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        idx.get_batch_scores("apple")
    with pytest.raises(TypeError, match="queries"):
        idx.get_batch_scores(["apple", 3])
    with pytest.raises(TypeError, match="queries"):
        idx.get_batch_scores(q for q in ["apple"])


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_batch_after_fork():
    words = ["w%d" % i for i in range(100)]
    corpus = random_corpus(random.Random(5), 12000, words, 5)
    idx = m.BM25Index(corpus)
    queries = ["w1 w2", "w3", "w4 w5 w6"]
    want = idx.get_batch_scores(queries)  # the pool exists in the parent
    pid = os.fork()
    if pid == 0:
        ok = False
        try:
            ok = idx.get_batch_scores(queries) == want and idx.get_scores("w1 w2") == want[0]
        finally:
            os._exit(0 if ok else 1)
    # A child that deadlocks must not hang the run: wait a bounded time.
    deadline = time.monotonic() + 60
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the child's batch did not finish")
        time.sleep(0.01)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0


# ---- inspection ----

def test_explain_adds_up_to_the_score():
    rng = random.Random(11)
    for cls in CLASSES:
        corpus = random_corpus(rng, 60)
        idx = cls(corpus)
        for _ in range(20):
            q = " ".join(rng.choice(WORDS + ["zebra"]) for _ in range(rng.randrange(5)))
            scores = idx.get_scores(q)
            for d in range(len(corpus)):
                rows = idx.explain(q, d)
                assert [r[0] for r in rows] == ascii_tokens(q)
                total = -0.0
                for term, idf, tf_norm, score in rows:
                    assert score == idf * tf_norm
                    total += score
                assert same_float(total, scores[d])


def test_explain_rows_and_range_errors():
    idx = m.BM25Plus(["apple banana", "cherry"])
    rows = idx.explain("zebra cherry cherry", 0)
    assert rows[0] == ("zebra", 0.0, 0.0, 0.0)
    assert rows[1] == ("cherry", idx.get_idf_map()["cherry"], 0.0, 0.0)
    assert rows[1] == rows[2]
    assert idx.explain("", 1) == []
    with pytest.raises(IndexError, match=r"^doc_idx 2 out of range \(corpus has 2 docs\)$"):
        idx.explain("a", 2)
    with pytest.raises(IndexError, match=r"^doc_idx 0 out of range \(corpus has 0 docs\)$"):
        m.BM25Index([]).get_document_vector(0)
    with pytest.raises(OverflowError):
        idx.get_document_vector(-1)
    with pytest.raises(TypeError, match="doc_idx"):
        idx.explain("a", 1.0)
    d = idx.get_idf_map()
    d["apple"] = 99.0
    assert idx.get_idf_map()["apple"] != 99.0


# ---- classes ----

def test_constructor_arguments():
    assert m.BM25Index(("a", "b")).num_docs == 2
    assert m.BM25Index(["a"], k1=2).__reduce__()[1][1] == 2.0
    m.BM25Plus(corpus=["a"], delta=2.0)
    m.BM25L(["a"], 1.5, 0.75, 0.0, True)
    m.BM25Index(["a"], k1=-1.0, b=5.0)
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        m.BM25Index("abc")
    for bad in (["a", 1], {"a"}, (t for t in ["a"]), 5):
        with pytest.raises(TypeError, match="corpus"):
            m.BM25Index(bad)
    with pytest.raises(TypeError, match="normalize"):
        m.BM25Index(["a"], normalize=1)
    with pytest.raises(TypeError):
        m.BM25Index(["a"], delta=1.0)
    with pytest.raises(TypeError):
        m.BM25Index()
    with pytest.raises(TypeError):
        m.BM25T(["a"], 1.5, 0.75, False, 1)
    with pytest.raises(TypeError, match="k1"):
        m.BM25Index(["a"], k1="x")
    with pytest.raises(TypeError, match="query"):
        m.BM25Index(["a"]).get_scores(b"a")
    with pytest.raises(UnicodeEncodeError):
        m.BM25Index(["a"]).get_scores("\ud800")
    with pytest.raises(AttributeError):
        m.BM25Index(["a"]).num_docs = 3


@pytest.mark.skipif(platform.python_implementation() != "CPython", reason="PyPy drops method docstrings")
def test_docstrings():
    assert m.BM25T.__doc__ in ("", None) or m.BM25T.__doc__.strip() == ""
    assert m.BM25Index.__text_signature__ == "(corpus, k1=1.5, b=0.75, normalize=False)"
    assert m.BM25L.__text_signature__ == "(corpus, k1=1.5, b=0.75, delta=0.5, normalize=False)"
    assert m.BM25Index.__doc__.startswith("BM25Okapi index over a text corpus.")
    assert m.BM25Index.get_top_n.__text_signature__ == "($self, query, n=5)"
    assert m.BM25Index.get_scores.__doc__ == "Return BM25 score for `query` against every document."
    assert m.BM25Index.num_docs.__doc__ == "Number of documents in the index."


def test_registration():
    assert m.__all__[m.__all__.index("BM25Index"):][:4] == ["BM25Index", "BM25L", "BM25Plus", "BM25T"]
    assert m.BM25Index.__module__ == "_sorvane"


def test_pickle():
    corpus = ["a b", "c"]
    idx = m.BM25Index(corpus, k1=1.2)
    assert idx.__reduce__() == (m.BM25Index, (["a b", "c"], 1.2, 0.75, False))
    seg = m.BM25Index(["Caf\u00e9 au lait", "th\u00e9"], normalize=True)
    for orig in (idx, seg):
        clone = pickle.loads(pickle.dumps(orig))
        assert clone.num_docs == orig.num_docs
        for q in ["a", "c b", "cafe", "", "zz"]:
            assert clone.get_scores(q) == orig.get_scores(q)
        assert clone.get_idf_map() == orig.get_idf_map()
    for cls in (m.BM25L, m.BM25Plus, m.BM25T):
        with pytest.raises(TypeError, match="cannot pickle"):
            pickle.dumps(cls(corpus))
    # A state that cannot be read fails in the constructor, before any build.
    class Bad:
        def __reduce__(self):
            return (m.BM25Index, (["a", 3], 1.5, 0.75, False))
    with pytest.raises(TypeError, match="corpus"):
        pickle.loads(pickle.dumps(Bad()))
