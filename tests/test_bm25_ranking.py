"""BM25 ranking: top-n selection, fuzzy re-ranking, reciprocal rank fusion
and the phrase-proximity boost, against slow references kept here."""
import random

import pytest

import _sorvane as m
import reference

CLASSES = [m.BM25Index, m.BM25L, m.BM25Plus, m.BM25T]
WORDS = "apple banana cherry date elder fig grape honey".split()
U64 = 2 ** 64 - 1


def random_corpus(rng, n, words=WORDS, max_len=6):
    return [" ".join(rng.choice(words) for _ in range(rng.randrange(max_len + 1))) for _ in range(n)]


def lcs(a, b):
    row = [0] * (len(b) + 1)
    for x in a:
        prev = 0
        for j, y in enumerate(b):
            cur = row[j + 1]
            row[j + 1] = prev + 1 if x == y else max(row[j + 1], row[j])
            prev = cur
    return row[-1]


def fuzzy(a, b):
    total = len(a) + len(b)
    if total == 0:
        return 1.0
    return 1.0 - (total - 2 * lcs(a, b)) / total


def stable_desc(pairs):
    """The score-descending order for lists of at most 20 pairs."""
    return sorted(pairs, key=lambda p: -p[1])


# ---- top-n ----

@pytest.mark.parametrize("cls", CLASSES)
def test_top_n_against_full_sort(cls):
    rng = random.Random(cls.__name__)
    for n_docs in (0, 5, 40, 256, 257, 600):
        corpus = random_corpus(rng, n_docs)
        idx = cls(corpus)
        for _ in range(5):
            q = " ".join(rng.sample(WORDS, rng.randrange(1, 3)))
            scores = idx.get_scores(q)
            positive = sorted((s for s in scores if s > 0), reverse=True)
            for n in (0, 1, 3, 10, n_docs, n_docs + 1, U64):
                got = idx.get_top_n(q, n)
                assert [s for _, s in got] == positive[:n]
                for text, s in got:
                    assert any(corpus[d] == text and scores[d] == s for d in range(n_docs))


@pytest.mark.parametrize("cls", CLASSES)
def test_top_n_selection_with_ties(cls):
    # Few distinct words give many tied scores: the documents that survive
    # and their order must be those of the specified heap, also where the
    # walk skips documents that cannot enter it.
    rng = random.Random(cls.__name__ + "ties")
    for n_docs in (300, 1000):
        corpus = random_corpus(rng, n_docs, WORDS[:4], 3)
        idx = cls(corpus)
        for _ in range(10):
            q = " ".join(rng.choice(WORDS[:5]) for _ in range(rng.randrange(1, 4)))
            scores = idx.get_scores(q)
            allowed = None if rng.random() < 0.5 else [rng.random() < 0.8 for _ in range(n_docs // 2)]
            masked = idx.get_scores_filtered(q, allowed)
            for n in (1, 2, 5, 13, 20):
                want = [(corpus[d], s) for d, s in reference.bm25_pool(masked, n)]
                assert idx.get_top_n_filtered(q, n, allowed) == want, (q, n)
                if allowed is None:
                    assert idx.get_top_n(q, n) == want


def test_top_n_ties():
    # Ten equal documents: the first three, in corpus order.
    corpus = ["target w%d" % i for i in range(10)]
    assert [t for t, _ in m.BM25Index(corpus).get_top_n("target", 3)] == corpus[:3]
    # Bounded path, all equal: documents 0 to 4 in order.
    corpus = ["target w%d" % i for i in range(300)]
    assert [t for t, _ in m.BM25Index(corpus).get_top_n("target", 5)] == corpus[:5]
    # Documents 0 and 1 tie, 2 scores less: the heap array holds 2, 1, 0.
    corpus = ["target x", "target y", "target z z z z z"] + ["other"] * 297
    assert [t for t, _ in m.BM25Index(corpus).get_top_n("target", 3)] == [corpus[1], corpus[0], corpus[2]]


def test_top_n_bound_lies_above_every_weight():
    # k1 = 5e-8, b = 1: every weight lies within 6e-8 of 1, where 32-bit
    # floats are 1.2e-7 apart. The bound of "t" (its largest weight, kept as
    # a float) must not round down to 1.0: below the weight of document 0,
    # it would end the walk there, before document 1, which scores higher.
    corpus = ["t u", "t"] + ["x " * 10] * 298
    idx = m.BM25Index(corpus, k1=5e-8, b=1.0)
    scores = idx.get_scores("t")
    assert scores[1] > scores[0] > 0
    assert idx.get_top_n("t", 1) == [("t", scores[1])]


def test_top_n_edges():
    idx = m.BM25Index(["apple", "apple", "banana"])
    assert idx.get_top_n("apple", 0) == []
    assert idx.get_top_n("") == [] and idx.get_top_n("zebra") == []
    top = idx.get_top_n("apple")
    assert [t for t, _ in top] == ["apple", "apple"] and top[0][1] == top[1][1] > 0
    assert idx.get_top_n_filtered("apple", 5, [False, False, False]) == []
    assert idx.get_top_n_filtered("apple", 5, [False]) == [top[1]]
    with pytest.raises(OverflowError):
        idx.get_top_n("apple", -1)
    with pytest.raises(TypeError, match="n"):
        idx.get_top_n("apple", 2.5)


# ---- fuzzy ----

def test_fuzzy_only():
    assert m.BM25Index(["abc", "xya"]).fuzzy_only("xyz", 2) == [("xya", 1 - 2 / 6), ("abc", 0.0)]
    assert m.BM25Index(["apple"]).fuzzy_only("Apple", 1) == [("apple", 0.8)]
    assert m.BM25Index(["cafe"]).fuzzy_only("caf\u00e9", 1) == [("cafe", 0.75)]
    assert m.BM25Index(["", "x"]).fuzzy_only("", 5) == [("", 1.0), ("x", 0.0)]
    assert m.BM25Index(["a", "b"] + ["zz"] * 255).fuzzy_only("ab", 1) == [("a", 1 - 2 / 6)]
    assert m.BM25Index(["a", "b", "ab"] + ["zz"] * 254).fuzzy_only("ab", 2) == [("ab", 1.0), ("b", 1 - 2 / 6)]
    assert m.BM25Index([]).fuzzy_only("a", 3) == [] and m.BM25Index(["a"]).fuzzy_only("a", 0) == []
    assert len(m.BM25Index(["a"] * 256).fuzzy_only("a", 1000)) == 256
    with pytest.raises(TypeError):
        m.BM25Index(["a"]).fuzzy_only("a")
    with pytest.raises(TypeError, match="query"):
        m.BM25Index(["a"]).fuzzy_only(1, 1)


def test_fuzzy_scores_against_reference():
    rng = random.Random(15)
    alphabet = "abc\u00e9\u4e2d "
    corpus = ["".join(rng.choice(alphabet) for _ in range(rng.randrange(8))) for _ in range(60)]
    idx = m.BM25Index(corpus)
    for _ in range(20):
        q = "".join(rng.choice(alphabet) for _ in range(rng.randrange(6)))
        got = idx.fuzzy_only(q, 60)
        assert sorted(s for _, s in got) == sorted(fuzzy(q, t) for t in corpus)
        for t, s in got:
            assert s == fuzzy(q, t)


def reference_fuzzy(idx, q, n, cand, w):
    pool = idx.get_top_n(q, max(cand, 10 * n))
    if not pool:
        return idx.fuzzy_only(q, n)
    hi = max([0.0] + [s for _, s in pool])
    lo = min(s for _, s in pool)
    rng = hi - lo if hi - lo > 1e-10 else 1e-10
    blended = [(t, (s - lo) / rng * (1.0 - w) + fuzzy(q, t) * w) for t, s in pool]
    return stable_desc(blended)[:n]


@pytest.mark.parametrize("cls", CLASSES)
def test_fuzzy_rerank(cls):
    rng = random.Random(cls.__name__ + "fuzzy")
    corpus = random_corpus(rng, 40)
    idx = cls(corpus)
    for _ in range(20):
        q = " ".join(rng.sample(WORDS, 2))
        n = rng.randrange(1, 3)  # pools of at most 20: ties keep BM25 order
        for w in (0.0, 0.3, 1.0, -0.5, 2.0):
            assert idx.get_top_n_fuzzy(q, n, 5, w) == reference_fuzzy(idx, q, n, 5, w)
    assert idx.get_top_n_fuzzy("zebra", 3) == idx.fuzzy_only("zebra", 3)
    one = m.BM25Index(["apple pie", "banana"])
    assert one.get_top_n_fuzzy("apple", fuzzy_weight=0.5) == [("apple pie", 0.5 * fuzzy("apple", "apple pie"))]
    assert one.get_top_n_fuzzy("apple", 0) == []
    assert len(one.get_top_n_fuzzy("apple", U64)) == 1  # 10·n saturates


@pytest.mark.parametrize("call, exc, message", [
    (lambda i: i.get_top_n_fuzzy(1), TypeError, "^argument 'query': "),
    (lambda i: i.get_top_n_fuzzy(b"apple"), TypeError, "^argument 'query': "),
    (lambda i: i.get_top_n_fuzzy("a\ud800"), UnicodeEncodeError, "surrogates not allowed"),
    (lambda i: i.get_top_n_fuzzy("a", -1), OverflowError, None),
    (lambda i: i.get_top_n_fuzzy("a", 2.5), TypeError, "^argument 'n': "),
    (lambda i: i.get_top_n_fuzzy("a", 1, -1), OverflowError, None),
    (lambda i: i.get_top_n_fuzzy("a", 1, 2 ** 64), OverflowError, None),
    (lambda i: i.get_top_n_fuzzy("a", bm25_candidates="5"), TypeError, "^argument 'bm25_candidates': "),
    (lambda i: i.get_top_n_fuzzy("a", 1, 5, "x"), TypeError, "^argument 'fuzzy_weight': "),
    (lambda i: i.get_top_n_fuzzy("a", fuzzy_weight=None), TypeError, "^argument 'fuzzy_weight': "),
    # The query is converted first.
    (lambda i: i.get_top_n_fuzzy(1, -1, "x", "y"), TypeError, "^argument 'query': "),
    (lambda i: i.get_top_n_fuzzy(), TypeError, "query"),
    (lambda i: i.get_top_n_fuzzy("a", nope=1), TypeError, "nope"),
    (lambda i: i.get_top_n_fuzzy("a", 1, 5, 0.3, 4), TypeError, None),
])
def test_fuzzy_argument_errors(call, exc, message):
    with pytest.raises(exc, match=message):
        call(m.BM25Index(["apple pie", "banana"]))


@pytest.mark.parametrize("cls", CLASSES)
def test_fuzzy_and_rrf_over_heap_selected_pools(cls):
    # More than 256 documents and pools smaller than the corpus: the bounded
    # heap chooses the pool. Pools of at most 20 keep the order of ties, so
    # the results are fully defined.
    rng = random.Random(cls.__name__ + "heap")
    corpus = random_corpus(rng, 300) + ["apple banana %d" % i for i in range(40)]
    idx = cls(corpus)
    for _ in range(25):
        q = " ".join(rng.sample(WORDS, rng.randrange(1, 3)))
        n, cand = rng.randrange(1, 3), rng.choice([0, 5, 12, 20])
        for w in (0.0, 0.3, 1.0):
            assert idx.get_top_n_fuzzy(q, n, cand, w) == reference_fuzzy(idx, q, n, cand, w)
        k = rng.choice([0, 1, 60])
        assert idx.get_top_n_rrf(q, n, cand, k) == reference_rrf(idx, corpus, q, n, cand, k)[0]


# ---- reciprocal rank fusion ----

def reference_rrf(idx, corpus, q, n, cand, k, allowed=None):
    """Fusion with each pool entry credited to its own document."""
    pool = idx.get_top_n_filtered(q, max(cand, 10 * n), allowed)
    scores = idx.get_scores_filtered(q, allowed)
    if pool:
        # Resolve entries to documents: equal (text, score) pairs go to the
        # qualifying documents in corpus order, which is the order ties keep.
        used, cands = set(), []
        for t, s in pool:
            d = next(d for d in range(len(corpus)) if d not in used and corpus[d] == t and scores[d] == s)
            used.add(d)
            cands.append(d)
    else:
        cands = [d for d in range(len(corpus)) if allowed is None or (d < len(allowed) and allowed[d])]
    fused = {d: 0.0 for d in cands}
    if pool:
        for i, d in enumerate(cands):
            fused[d] += 1 / (k + i + 1)
    ranking = stable_desc([(d, fuzzy(q, corpus[d])) for d in cands])
    for j, (d, _) in enumerate(ranking):
        fused[d] += 1 / (k + j + 1)
    return stable_desc([(corpus[d], fused[d]) for d in cands])[:n], len(cands)


def test_rrf_arithmetic():
    idx = m.BM25Index(["apple pie", "apple tart", "banana"])
    got = idx.get_top_n_rrf("apple pie")
    assert got[0] == ("apple pie", 2 / 61)
    assert idx.get_top_n_rrf("apple pie", rrf_k=0)[0] == ("apple pie", 2.0)
    # Empty pool: the fuzzy ranking alone.
    assert idx.get_top_n_rrf("zzz", 1) == [idx.fuzzy_only("zzz", 1)[0][:1] + (1 / 61,)]
    assert idx.get_top_n_rrf("") == [(t, 1 / (61 + i)) for i, (t, _) in enumerate(idx.fuzzy_only("", 3))]
    assert idx.get_top_n_rrf("apple", 0) == [] and m.BM25Index([]).get_top_n_rrf("a") == []
    # Saturating counts.
    assert len(idx.get_top_n_rrf("apple", U64, U64, U64)) == 2
    # Empty pool over many documents: the head of the fuzzy ranking.
    big = m.BM25Index(["doc %d %s" % (i, "x" * (i % 7)) for i in range(300)])
    got = big.get_top_n_rrf("zzz xxxxq", 5)
    assert [s for _, s in got] == [1 / (61 + j) for j in range(5)]
    assert [fuzzy("zzz xxxxq", t) for t, _ in got] == [s for _, s in big.fuzzy_only("zzz xxxxq", 5)]


def test_rrf_duplicates_keep_their_identities():
    corpus = ["apple pie", "banana", "apple pie"]
    idx = m.BM25Index(corpus)
    got = idx.get_top_n_rrf("apple pie")
    assert got == [("apple pie", 2 / 61), ("apple pie", 2 / 62)]
    assert idx.get_top_n_rrf_filtered("apple pie", allowed=[False]) == [("apple pie", 2 / 61)]


def test_rrf_against_reference():
    rng = random.Random(1507)
    for cls in CLASSES:
        corpus = random_corpus(rng, 30, max_len=4)
        idx = cls(corpus)
        for _ in range(15):
            q = " ".join(rng.sample(WORDS, rng.randrange(0, 3)))
            n, cand, k = rng.randrange(0, 4), rng.randrange(0, 12), rng.randrange(0, 70)
            allowed = None if rng.random() < 0.3 else [rng.random() < 0.7 for _ in range(rng.randrange(40))]
            want, n_cands = reference_rrf(idx, corpus, q, n, cand, k, allowed)
            got = idx.get_top_n_rrf_filtered(q, n, cand, k, allowed)
            if n_cands <= 20:
                assert got == want
            else:  # ties of 21 or more candidates come out in no defined order
                assert [s for _, s in got] == [s for _, s in want]
            if allowed is None:
                assert idx.get_top_n_rrf(q, n, cand, k) == got


def test_rrf_mask_edges():
    idx = m.BM25Index(["apple", "apple pie", "pie"])
    assert idx.get_top_n_rrf_filtered("zzz", allowed=[False, False, False]) == []
    # Past the mask's end: allowed in the pool, left out of the empty-pool case.
    assert "pie" in [t for t, _ in idx.get_top_n_rrf_filtered("pie", allowed=[True])]
    assert [t for t, _ in idx.get_top_n_rrf_filtered("zzz", allowed=[True])] == ["apple"]
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        idx.get_top_n_rrf_filtered("a", allowed="x")
    with pytest.raises(OverflowError):
        idx.get_top_n_rrf("a", rrf_k=-1)


# ---- phrase proximity ----

def test_phrase_boost():
    corpus = ["x y z", "y x q", "x q q q q y", "z", "x"]
    idx = m.BM25Index(corpus)
    bm25 = dict(zip(corpus, idx.get_scores("x y")))
    got = dict(idx.get_top_n_phrase("x y"))
    assert got == {"x y z": 2 * bm25["x y z"], "y x q": 2 * bm25["y x q"], "x q q q q y": bm25["x q q q q y"],
                   "x": bm25["x"]}
    assert dict(idx.get_top_n_phrase("x y", proximity_window=5))["x q q q q y"] == 2 * bm25["x q q q q y"]
    assert dict(idx.get_top_n_phrase("y x", proximity_window=1)) == dict(idx.get_top_n_phrase("x y", proximity_window=1))
    # Window 0: only a repeated term counts.
    assert dict(idx.get_top_n_phrase("x y", proximity_window=0))["x y z"] == bm25["x y z"]
    xx = dict(idx.get_top_n_phrase("x x", proximity_window=0))
    assert xx["x"] == 2 * idx.get_scores("x x")[4]
    # Three tokens, one pair close: multiplier 1.5.
    s = idx.get_scores("x y w")[0]
    assert dict(idx.get_top_n_phrase("x y w"))["x y z"] == (0.5 * 1.0 + 1) * s
    # One token: every score doubled, BM25 order kept.
    assert idx.get_top_n_phrase("q") == [(t, 2 * s) for t, s in idx.get_top_n("q")]
    assert [s for _, s in idx.get_top_n_phrase("x y", phrase_boost=1.0)] == [s for _, s in idx.get_top_n("x y")]
    neg = idx.get_top_n_phrase("x y", phrase_boost=-1.0)
    assert len(neg) == 4 and min(s for _, s in neg) < 0
    assert idx.get_top_n_phrase("") == [] and idx.get_top_n_phrase("zz") == [] and idx.get_top_n_phrase("x", 0) == []
    with pytest.raises(TypeError, match="phrase_boost"):
        idx.get_top_n_phrase("x", phrase_boost="big")
    with pytest.raises(OverflowError):
        idx.get_top_n_phrase("x", proximity_window=-1)


def doc_tokens(text, normalize):
    """The index's tokens of `text`, read through explain's rows."""
    return [row[0] for row in m.BM25Index(["x"], normalize=normalize).explain(text, 0)]


# Words the segmenter splits or folds differently from the plain rule: the
# positions must come from the index's own tokeniser.
SEGMENTED = ["Caf\u00e9", "CAFE", "na\u00efve", "\u6211\u4eec\u559c\u6b22", "\u5b66\u4e60"]


@pytest.mark.parametrize("cls, normalize", [(m.BM25T, False), (m.BM25L, False), (m.BM25Plus, False),
                                            (m.BM25Index, True), (m.BM25Plus, True)])
def test_phrase_against_reference(cls, normalize):
    rng = random.Random(f"108/{cls.__name__}/{normalize}")
    words = WORDS[:5] + (SEGMENTED if normalize else [])
    corpus = random_corpus(rng, 80, words, 8)
    idx = cls(corpus, normalize=normalize)
    for _ in range(60):
        q = [rng.choice(words + WORDS[5:6]) for _ in range(rng.randrange(1, 5))]
        window, boost = rng.randrange(0, 4), rng.choice([2.0, 0.5, 3.0])
        scores = idx.get_scores(" ".join(q))
        q = doc_tokens(" ".join(q), normalize)
        want = []
        for d, text in enumerate(corpus):
            if not scores[d] > 0:
                continue
            toks = doc_tokens(text, normalize)
            pos = {t: [i for i, x in enumerate(toks) if x == t] for t in set(toks)}
            if len(q) == 1:
                b = 1.0 if q[0] in pos else 0.0
            else:
                hits = sum(1 for a, c in zip(q, q[1:])
                           if a in pos and c in pos and any(abs(p - r) <= window for p in pos[a] for r in pos[c]))
                b = hits / (len(q) - 1)
            want.append((text, (b * (boost - 1.0) + 1.0) * scores[d]))
        got = idx.get_top_n_phrase(" ".join(q), 100, window, boost)
        assert sorted(got) == sorted(want)
        assert [s for _, s in got] == sorted((s for _, s in want), reverse=True)
        for n in (1, 3, 7):  # short lists: documents that cannot make them are skipped
            got = idx.get_top_n_phrase(" ".join(q), n, window, boost)
            assert [s for _, s in got] == sorted((s for _, s in want), reverse=True)[:n]
            assert all(pair in want for pair in got)
