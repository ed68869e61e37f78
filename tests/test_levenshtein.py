"""The numeric Levenshtein functions: values, weights, cutoffs, against a plain DP."""
import math
import random

import pytest

import _sorvane as m
from reference import levenshtein_distance as ref_distance, levenshtein_maximum as ref_maximum
from support import mutate, random_text

KINDS = ("distance", "similarity", "normalized_distance", "normalized_similarity")
U64 = 2**64 - 1


def fns(kind):
    return getattr(m, f"levenshtein_{kind}")


@pytest.mark.parametrize("a, b, weights, expected", [
    ("abc", "yabd", None, (2, 2, 0.5, 0.5)),
    ("abc", "abd", (1, 1, 2), (2, 4, 0.3333333333333333, 0.6666666666666667)),
    ("", "ab", (3, 1, 1), (6, 0, 1.0, 0.0)),
    ("kitten", "sitting", (0, 0, 0), (0, 0, 0.0, 1.0)),
    ("", "", None, (0, 0, 0.0, 1.0)),
    ("", "", (5, 5, 5), (0, 0, 0.0, 1.0)),
    ("flaw", "lawn", None, (2, 2, 0.5, 0.5)),
    ("flaw", "lawn", (2, 2, 2), (4, 4, 0.5, 0.5)),
    ("abc", "axc", (1, 1, 2), (2, 4, 1 / 3, 1 - 1 / 3)),
    ("abc", "", (0, 1, 1), (3, 0, 1.0, 0.0)),
    ("", "abc", (0, 1, 1), (0, 0, 0.0, 1.0)),
    ("abc", "abd", (1, 1, 0), (0, 0, 0.0, 1.0)),
    ("abc", "xbc", (5, 1, 10), (6, 12, 1 / 3, 1 - 1 / 3)),
    ("abcd", "abed", (True, 1, 1), (1, 3, 0.25, 0.75)),
    # elements compare by value across kinds
    ("abc", b"abc", None, (0, 3, 0.0, 1.0)),
    ("abc", [97, 98, 99], None, (0, 3, 0.0, 1.0)),
    ("\xe9", b"\xe9", None, (0, 1, 0.0, 1.0)),
    ("\u4e2d\u6587", "\u4e2d\u6587\u5b57", None, (1, 2, 1 / 3, 1 - 1 / 3)),
    (["x", 1, None], ["x", 2, None], None, (1, 2, 1 / 3, 1 - 1 / 3)),
    # a short pattern against a text of 128 or more: the middle element must
    # not be counted twice where the text is split
    ("xx", "a" * 64 + "x" + "a" * 63, None, (127, 1, 127 / 128, 1 - 127 / 128)),
])
def test_values(a, b, weights, expected):
    got = tuple(fns(k)(a, b, weights=weights) for k in KINDS)
    assert got == expected
    assert type(got[0]) is int and type(got[1]) is int and type(got[2]) is float and type(got[3]) is float


def test_text_signatures():
    for k in KINDS:
        assert fns(k).__text_signature__ == "(s1, s2, *, weights=None, processor=None, score_cutoff=None)"


@pytest.mark.parametrize("weights, exc, message", [
    ((1, 1), ValueError, "expected tuple of length 3, but got tuple of length 2"),
    ((1, 1, 1, 1), ValueError, "expected tuple of length 3, but got tuple of length 4"),
    ([1, 1, 1], TypeError, "argument 'weights': 'list' object cannot be converted to tuple"),
    ((1, 1, 1.0), TypeError, "argument 'weights'"),
    ((1, "1", 1), TypeError, "argument 'weights'"),
    ((1, -1, 1), OverflowError, None),
    ((2**64, 1, 1), OverflowError, None),
])
def test_weights_errors(weights, exc, message):
    for k in KINDS:
        with pytest.raises(exc) as info:
            fns(k)("a", "b", weights=weights)
        if message:
            assert str(info.value).startswith(message)
    # The option is read before the missing-input test.
    with pytest.raises(exc):
        m.levenshtein_distance(None, "b", weights=weights)


def test_weights_accept_tuple_subclass_and_index():
    class T(tuple):
        pass

    class Idx:
        def __index__(self):
            return 2

    assert m.levenshtein_distance("abc", "abd", weights=T((1, 1, 2))) == 2
    assert m.levenshtein_distance("abc", "abd", weights=(1, 1, Idx())) == 2
    assert m.levenshtein_distance("abc", "abd", weights=None) == 1


@pytest.mark.parametrize("fn, a, b, kw, expected", [
    (m.levenshtein_distance, "abc", "xyz", dict(score_cutoff=2), 3),
    (m.levenshtein_distance, "abc", "xyz", dict(score_cutoff=3), 3),
    (m.levenshtein_distance, "abc", "xyz", dict(score_cutoff=0), 1),
    (m.levenshtein_distance, "abc", "abc", dict(score_cutoff=0), 0),
    (m.levenshtein_distance, "abc", "xyz", dict(score_cutoff=U64), 3),
    (m.levenshtein_distance, "abc", "xyz", dict(score_cutoff=True), 2),
    (m.levenshtein_distance, "abc", "xbz", dict(weights=(1, 1, 5), score_cutoff=3), 4),
    (m.levenshtein_distance, "abc", "xbz", dict(weights=(1, 1, 5), score_cutoff=4), 4),
    # the integer similarity reads its cutoff but does not apply it
    (m.levenshtein_similarity, "abc", "yabd", dict(score_cutoff=3), 2),
    (m.levenshtein_normalized_distance, "abc", "yabd", dict(score_cutoff=0.5), 0.5),
    (m.levenshtein_normalized_distance, "abc", "yabd", dict(score_cutoff=0.49), 1.0),
    (m.levenshtein_normalized_distance, "abc", "yabd", dict(score_cutoff=math.nan), 0.5),
    (m.levenshtein_normalized_distance, "abc", "yabd", dict(score_cutoff=-1.0), 1.0),
    (m.levenshtein_normalized_distance, "abc", "yabd", dict(score_cutoff=1), 0.5),
    (m.levenshtein_normalized_similarity, "abc", "yabd", dict(score_cutoff=0.5), 0.5),
    (m.levenshtein_normalized_similarity, "abc", "yabd", dict(score_cutoff=0.51), 0.0),
    (m.levenshtein_normalized_similarity, "abc", "yabd", dict(score_cutoff=math.nan), 0.5),
    (m.levenshtein_normalized_similarity, "abc", "yabd", dict(score_cutoff=1.5), 0.0),
    (m.levenshtein_normalized_similarity, "", "", dict(score_cutoff=1.0), 1.0),
    (m.levenshtein_normalized_similarity, "abc", "yabd", dict(score_cutoff=-2.0), 0.5),
])
def test_cutoffs(fn, a, b, kw, expected):
    assert fn(a, b, **kw) == expected


@pytest.mark.parametrize("fn, expected", [
    (m.levenshtein_distance, 0), (m.levenshtein_similarity, 0),
    (m.levenshtein_normalized_distance, 1.0), (m.levenshtein_normalized_similarity, 0.0),
])
def test_missing_input(fn, expected):
    calls = []

    def proc(x):
        calls.append(x)
        return x

    for a, b in ((None, "abc"), ("abc", None), (float("nan"), "abc"), ("<NA>", "abc")):
        assert fn(a, b, processor=proc) == expected
    assert calls == []


def test_processor():
    assert m.levenshtein_distance("ABC", "abd", processor=str.lower) == 1
    with pytest.raises(TypeError, match="expected str, bytes, or sequence"):
        m.levenshtein_distance("abc", "abd", processor=lambda s: None)


def test_saturating_weights():
    # Sums past 2^64 - 1 stay there instead of wrapping to small values.
    big = 2**63
    assert m.levenshtein_distance("abc", "", weights=(1, big, 1)) == U64
    assert m.levenshtein_distance("", "abc", weights=(U64, 1, 1)) == U64
    assert m.levenshtein_distance("abc", "xyz", weights=(big, big, big)) == U64
    assert m.levenshtein_distance("abc", "xyz", weights=(U64, U64, 1)) == 3
    assert m.levenshtein_normalized_distance("abc", "xyz", weights=(big, big, big)) == 1.0
    assert m.levenshtein_similarity("abc", "xyz", weights=(big, big, big)) == 0
    assert m.levenshtein_distance("abc", "xyz", weights=(big, big, big), score_cutoff=10) == 11




ALPHABETS = ["ab", "abcdefghij", "a\xe9\u4e2d\U0001f600"]


@pytest.mark.parametrize("alphabet", ALPHABETS)
def test_random_against_reference(alphabet):
    rng = random.Random(len(alphabet))
    for _ in range(150):
        # 64, 128 and 192: patterns that fill their last word exactly
        a = random_text(rng, rng.choice([0, 1, 5, 20, 63, 64, 65, 90, 128, 192]), alphabet)
        b = mutate(rng, a, rng.randrange(12), alphabet) if rng.random() < 0.6 else \
            random_text(rng, rng.randrange(len(a) + 100), alphabet)
        weights = rng.choice([None, (1, 1, 2), (2, 3, 4), (0, 1, 1), (3, 3, 3)])
        w = weights or (1, 1, 1)
        d = ref_distance(a, b, *w)
        big_w = ref_maximum(len(a), len(b), *w)
        assert m.levenshtein_distance(a, b, weights=weights) == d
        assert m.levenshtein_similarity(a, b, weights=weights) == big_w - d
        nd = d / big_w if big_w else 0.0
        assert m.levenshtein_normalized_distance(a, b, weights=weights) == nd
        assert m.levenshtein_normalized_similarity(a, b, weights=weights) == (1.0 - nd if big_w else 1.0)
        # every input kind gives the same answer
        assert m.levenshtein_distance(list(a), [ord(c) for c in b], weights=weights) == d
        for c in {0, d - 1, d, d + 1, rng.randrange(d + 2)}:
            if c < 0:
                continue
            assert m.levenshtein_distance(a, b, weights=weights, score_cutoff=c) == (d if d <= c else c + 1)


def test_long_inputs():
    rng = random.Random(5)
    for n, edits in ((300, 30), (700, 70), (700, 500)):
        a = random_text(rng, n, "abcdefghijklmnopqrstuvwxyz")
        b = mutate(rng, a, edits, "abcdefghijklmnopqrstuvwxyz")
        d = ref_distance(a, b)
        assert m.levenshtein_distance(a, b) == d
        assert m.levenshtein_distance(b, a) == d
        assert m.levenshtein_distance(a, b, score_cutoff=d) == d
        assert m.levenshtein_distance(a, b, score_cutoff=d - 1) == d
        assert m.levenshtein_distance(a.encode(), b.encode(), score_cutoff=d // 2) == d // 2 + 1
        w = max(len(a), len(b))
        assert m.levenshtein_normalized_distance(a, b, score_cutoff=d / w) == d / w


def test_normalized_cutoff_equal_to_score_passes():
    # For every pair here the cutoff is exactly the score: it must pass even
    # where c * W rounds below the distance.
    rng = random.Random(9)
    for _ in range(300):
        a = random_text(rng, rng.randrange(1, 60), "abc")
        b = random_text(rng, rng.randrange(1, 60), "abc")
        nd = m.levenshtein_normalized_distance(a, b)
        ns = m.levenshtein_normalized_similarity(a, b)
        assert m.levenshtein_normalized_distance(a, b, score_cutoff=nd) == nd
        assert m.levenshtein_normalized_similarity(a, b, score_cutoff=ns) == ns
        assert m.levenshtein_normalized_distance(a, b, score_cutoff=math.nextafter(nd, -1)) == 1.0
