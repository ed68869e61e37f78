"""The numeric Indel and LCS-sequence functions: values, cutoffs, against a plain DP."""
import math
import random

import pytest

import _sorvane as m
from reference import lcs_length as ref_lcs
from support import mutate, random_text

KINDS = ("distance", "similarity", "normalized_distance", "normalized_similarity")
U64 = 2**64 - 1


def expected_indel(a, b):
    n = len(a) + len(b)
    d = n - 2 * ref_lcs(a, b)
    return d, n - d, d / n if n else 0.0, 1.0 - d / n if n else 1.0


def expected_lcs_seq(a, b):
    n = max(len(a), len(b))
    lcs = ref_lcs(a, b)
    return n - lcs, lcs, (n - lcs) / n if n else 0.0, 1.0 - (n - lcs) / n if n else 1.0


def call_all(family, a, b, **kw):
    return tuple(getattr(m, f"{family}_{k}")(a, b, **kw) for k in KINDS)


@pytest.mark.parametrize("a, b, indel, lcs_seq", [
    ("abc", "abd", (2, 4, 0.3333333333333333, 0.6666666666666667),
     (1, 2, 0.3333333333333333, 0.6666666666666667)),
    ("", "", (0, 0, 0.0, 1.0), (0, 0, 0.0, 1.0)),
    ("abc", "", (3, 0, 1.0, 0.0), (3, 0, 1.0, 0.0)),
    ("ab", "ba", (2, 2, 0.5, 0.5), (1, 1, 0.5, 0.5)),
    ("abc", "cba", (4, 2, 4 / 6, 1 - 4 / 6), (2, 1, 2 / 3, 1 - 2 / 3)),
    ("xabcdefyzw", "qabcdefrst", (8, 12, 0.4, 0.6), (4, 6, 0.4, 0.6)),
    ("ab", [97, 98], (0, 4, 0.0, 1.0), (0, 2, 0.0, 1.0)),
    ("\xe9t\xe9", b"\xe9t\xe8", (2, 4, 1 / 3, 1 - 1 / 3), (1, 2, 1 / 3, 1 - 1 / 3)),
    (["x", 1, (2,)], ["x", (2,)], (1, 4, 0.2, 0.8), (1, 2, 1 / 3, 1 - 1 / 3)),
])
def test_values(a, b, indel, lcs_seq):
    assert call_all("indel", a, b) == indel
    assert call_all("lcs_seq", a, b) == lcs_seq


def test_text_signatures():
    for fam in ("indel", "lcs_seq"):
        for k in KINDS:
            assert getattr(m, f"{fam}_{k}").__text_signature__ == "(s1, s2, *, processor=None, score_cutoff=None)"


@pytest.mark.parametrize("fn, a, b, cutoff, expected", [
    (m.indel_distance, "abc", "xyz", 3, 4),
    (m.indel_distance, "abc", "xyz", 6, 6),
    (m.indel_distance, "abc", "", 2, 3),
    (m.indel_distance, "abc", "", 3, 3),
    (m.indel_distance, "aab", "abb", 1, 2),
    (m.indel_distance, "aab", "abb", 2, 2),
    (m.indel_distance, "abc", "abc", 0, 0),
    (m.indel_distance, "abc", "xyz", U64, 6),
    (m.indel_similarity, "abc", "abd", 4, 4),
    (m.indel_similarity, "abc", "abd", 5, 0),
    (m.indel_similarity, "ab", "ab", 5, 0),
    (m.indel_similarity, "ab", "ab", 4, 4),
    (m.indel_similarity, "", "", 0, 0),
    (m.indel_similarity, "abc", "xyz", 0, 0),
    (m.indel_similarity, "abc", "xyz", U64, 0),
    (m.indel_normalized_distance, "abc", "xyz", 0.5, 1.0),
    (m.indel_normalized_distance, "abc", "abd", 0.5, 0.3333333333333333),
    (m.indel_normalized_distance, "abc", "abd", 1, 0.3333333333333333),
    (m.indel_normalized_distance, "abc", "abd", -0.5, 1.0),
    (m.indel_normalized_distance, "abc", "abd", math.nan, 0.3333333333333333),
    (m.indel_normalized_distance, "abc", "xyz", math.nan, 1.0),
    (m.indel_normalized_similarity, "abc", "abd", 0.3, 0.6666666666666667),
    (m.indel_normalized_similarity, "abc", "abd", 0.7, 0.0),
    (m.indel_normalized_similarity, "abc", "abd", math.nan, 0.6666666666666667),
    (m.lcs_seq_distance, "abc", "xyz", 2, 3),
    (m.lcs_seq_distance, "abc", "xyz", 3, 3),
    (m.lcs_seq_distance, "abcdef", "a", 2, 3),
    (m.lcs_seq_distance, "abcdef", "abdef", 1, 1),
    (m.lcs_seq_distance, "abcdef", "abdef", 0, 1),
    # the integer LCS similarity reads its cutoff but does not apply it
    (m.lcs_seq_similarity, "abc", "abd", 3, 2),
    (m.lcs_seq_normalized_distance, "xabcdefyzw", "qabcdefrst", 0.5, 0.4),
    (m.lcs_seq_normalized_distance, "xabcdefyzw", "qabcdefrst", 0.39, 1.0),
    (m.lcs_seq_normalized_similarity, "xabcdefyzw", "qabcdefrst", 0.5, 0.6),
    (m.lcs_seq_normalized_similarity, "xabcdefyzw", "qabcdefrst", 0.61, 0.0),
    (m.lcs_seq_normalized_similarity, "xabcdefyzw", "qabcdefrst", math.nan, 0.6),
])
def test_cutoffs(fn, a, b, cutoff, expected):
    assert fn(a, b, score_cutoff=cutoff) == expected


def test_integer_cutoffs_reject_floats():
    with pytest.raises(TypeError, match="argument 'score_cutoff'"):
        m.indel_distance("a", "b", score_cutoff=1.5)
    with pytest.raises(TypeError, match="argument 'score_cutoff'"):
        m.lcs_seq_similarity("a", "b", score_cutoff=1.5)
    with pytest.raises(OverflowError):
        m.indel_similarity(None, "b", score_cutoff=-1)
    assert m.indel_normalized_distance("a", "b", score_cutoff=1) == 1.0


@pytest.mark.parametrize("family", ["indel", "lcs_seq"])
def test_missing_input(family):
    for a, b in ((None, "abc"), ("abc", None), (float("nan"), "x")):
        assert call_all(family, a, b, processor=lambda s: 1 / 0) == (0, 0, 1.0, 0.0)


def test_cutoff_equal_to_the_score_passes():
    # 13 / 23 rounds so that 13/23 * 23 < 13: a bound of floor(c * N) would
    # cut this pair although its score equals the cutoff.
    a, b = "abcdefghijk", "abcdelmnopqr"
    c = 13 / 23
    assert math.floor(c * 23) < 13
    assert m.indel_normalized_distance(a, b) == c
    assert m.indel_normalized_distance(a, b, score_cutoff=c) == c
    rng = random.Random(3)
    for _ in range(300):
        x = "".join(rng.choice("abc") for _ in range(rng.randrange(1, 50)))
        y = "".join(rng.choice("abc") for _ in range(rng.randrange(1, 50)))
        for fam in ("indel", "lcs_seq"):
            nd = getattr(m, f"{fam}_normalized_distance")
            ns = getattr(m, f"{fam}_normalized_similarity")
            assert nd(x, y, score_cutoff=nd(x, y)) == nd(x, y)
            assert ns(x, y, score_cutoff=ns(x, y)) == ns(x, y)
            assert nd(x, y, score_cutoff=math.nextafter(nd(x, y), -1)) == 1.0
            s = ns(x, y)
            assert ns(x, y, score_cutoff=math.nextafter(s, 2)) == 0.0




@pytest.mark.parametrize("alphabet", ["ab", "abcdefghij", "a\xe9\u4e2d\U0001f600"])
def test_random_against_reference(alphabet):
    rng = random.Random(len(alphabet) + 17)
    for _ in range(150):
        # 64, 128 and 192: patterns that fill their last word exactly
        a = random_text(rng, rng.choice([0, 1, 7, 40, 63, 64, 65, 128, 150, 192]), alphabet)
        b = mutate(rng, a, rng.randrange(15), alphabet) if rng.random() < 0.6 else \
            random_text(rng, rng.randrange(len(a) + 100), alphabet)
        ind = expected_indel(a, b)
        lcs = expected_lcs_seq(a, b)
        assert call_all("indel", a, b) == ind
        assert call_all("lcs_seq", a, b) == lcs
        assert m.indel_distance([ord(c) for c in a], list(b)) == ind[0]
        d, n = ind[0], len(a) + len(b)
        for c in {0, d - 1, d, d + 1, rng.randrange(n + 2)}:
            if c < 0:
                continue
            assert m.indel_distance(a, b, score_cutoff=c) == (d if d <= c else c + 1)
            assert m.indel_similarity(a, b, score_cutoff=c) == (n - d if n - d >= c else 0)
            assert m.lcs_seq_distance(a, b, score_cutoff=c) == (lcs[0] if lcs[0] <= c else c + 1)
        for c in (0.0, 0.25, 0.5, 0.75, 1.0, rng.random()):
            x = m.indel_normalized_distance(a, b, score_cutoff=c)
            assert x == (ind[2] if ind[2] <= c else 1.0)
            assert m.indel_normalized_similarity(a, b, score_cutoff=c) == (ind[3] if ind[3] >= c else 0.0)
            assert m.lcs_seq_normalized_distance(a, b, score_cutoff=c) == (lcs[2] if lcs[2] <= c else 1.0)
            assert m.lcs_seq_normalized_similarity(a, b, score_cutoff=c) == (lcs[3] if lcs[3] >= c else 0.0)


def test_long_inputs():
    rng = random.Random(11)
    for n, edits in ((300, 30), (700, 400)):
        a = random_text(rng, n, "abcdefghijklmnopqrstuvwxyz")
        b = mutate(rng, a, edits, "abcdefghijklmnopqrstuvwxyz")
        lcs = ref_lcs(a, b)
        d = len(a) + len(b) - 2 * lcs
        assert m.indel_distance(a, b) == d
        assert m.indel_distance(b.encode(), a.encode(), score_cutoff=d) == d
        assert m.indel_distance(a, b, score_cutoff=d - 1) == d
        assert m.lcs_seq_similarity(a, b) == lcs
        assert m.lcs_seq_distance(a, b, score_cutoff=max(len(a), len(b)) - lcs) == max(len(a), len(b)) - lcs
