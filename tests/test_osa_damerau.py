"""The OSA and Damerau-Levenshtein functions: values, cutoffs and missing
inputs, and seeded random pairs against plain full-table programs."""
import math
import os
import random

import pytest

import _sorvane as m
from reference import damerau_levenshtein_distance as ref_damerau, osa_distance as ref_osa
from support import mutate, random_text

KINDS = ("distance", "similarity", "normalized_distance", "normalized_similarity")
FAMILIES = ("osa", "damerau_levenshtein")
U64 = 2**64 - 1


def fn(family, kind):
    return getattr(m, f"{family}_{kind}")


REFS = {"osa": ref_osa, "damerau_levenshtein": ref_damerau}


@pytest.mark.parametrize("a, b, osa, dl", [
    ("ca", "abc", (3, 0, 1.0, 0.0), (2, 1, 0.6666666666666666, 0.33333333333333337)),
    ("ab", "bca", (3, 0, 1.0, 0.0), (2, 1, 2 / 3, 1 - 2 / 3)),
    ("ab", "ba", (1, 1, 0.5, 0.5), (1, 1, 0.5, 0.5)),
    ("abcd", "acbd", (1, 3, 0.25, 0.75), (1, 3, 0.25, 0.75)),
    ("abcdef", "abdcef", (1, 5, 1 / 6, 1 - 1 / 6), (1, 5, 1 / 6, 1 - 1 / 6)),
    ("abcd", "badc", (2, 2, 0.5, 0.5), (2, 2, 0.5, 0.5)),
    ("", "", (0, 0, 0.0, 1.0), (0, 0, 0.0, 1.0)),
    ("", "abc", (3, 0, 1.0, 0.0), (3, 0, 1.0, 0.0)),
    ("abc", [], (3, 0, 1.0, 0.0), (3, 0, 1.0, 0.0)),
    ("a", "", (1, 0, 1.0, 0.0), (1, 0, 1.0, 0.0)),
    ("abcdef", "ghijkl", (6, 0, 1.0, 0.0), (6, 0, 1.0, 0.0)),
    # elements compare by value across kinds
    ("ab", [98, 97], (1, 1, 0.5, 0.5), (1, 1, 0.5, 0.5)),
    ("ab", b"ba", (1, 1, 0.5, 0.5), (1, 1, 0.5, 0.5)),
    ("\xe9a", b"a\xe9", (1, 1, 0.5, 0.5), (1, 1, 0.5, 0.5)),
    ("\u4e2d\u6587x", "\u6587\u4e2dx", (1, 2, 1 / 3, 1 - 1 / 3), (1, 2, 1 / 3, 1 - 1 / 3)),
    (["x", 1, None], [1, "x", None], (1, 2, 1 / 3, 1 - 1 / 3), (1, 2, 1 / 3, 1 - 1 / 3)),
    # a rotation by one place of a long input: the band must reach the
    # corner diagonals
    ("x" + "abcdefgh" * 8, "abcdefgh" * 8 + "x", (2, 63, 2 / 65, 1 - 2 / 65), (2, 63, 2 / 65, 1 - 2 / 65)),
])
def test_values(a, b, osa, dl):
    for family, expected in (("osa", osa), ("damerau_levenshtein", dl)):
        for args in ((a, b), (b, a)):
            got = tuple(fn(family, k)(*args) for k in KINDS)
            assert got == expected, (family, args)
            assert [type(x) for x in got] == [int, int, float, float]


def test_text_signatures():
    for family in FAMILIES:
        for k in KINDS:
            assert fn(family, k).__text_signature__ == "(s1, s2, *, processor=None, score_cutoff=None)"


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("kind, a, b, cutoff, expected", [
    ("distance", "abcdef", "ghijkl", 2, 3),
    ("distance", "abcdef", "ghijkl", 6, 6),
    ("distance", "abcdef", "ghijkl", 0, 1),
    ("distance", "ab", "ba", 0, 1),
    ("distance", "ab", "ab", 0, 0),
    ("distance", "abcdef", "ghijkl", U64, 6),
    ("distance", "abcdef", "ghijkl", True, 2),
    # the integer similarity reads its cutoff but does not apply it
    ("similarity", "abcd", "acbd", 4, 3),
    ("normalized_distance", "ab", "ba", 0.5, 0.5),
    ("normalized_distance", "ab", "ba", 0.49, 1.0),
    ("normalized_distance", "ab", "ba", math.nan, 0.5),
    ("normalized_distance", "ab", "ba", 1, 0.5),
    ("normalized_distance", "ab", "ba", -1.0, 1.0),
    ("normalized_distance", "", "", 0.0, 0.0),
    ("normalized_similarity", "ab", "ba", 0.5, 0.5),
    ("normalized_similarity", "ab", "ba", 0.75, 0.0),
    ("normalized_similarity", "ab", "ba", math.nan, 0.5),
    ("normalized_similarity", "", "", 1.0, 1.0),
    ("normalized_similarity", "", "", 1.5, 0.0),
])
def test_cutoffs(family, kind, a, b, cutoff, expected):
    assert fn(family, kind)(a, b, score_cutoff=cutoff) == expected


def test_cutoff_on_the_exchange_with_edits():
    assert m.damerau_levenshtein_normalized_distance("ca", "abc", score_cutoff=0.6) == 1.0
    assert m.damerau_levenshtein_normalized_distance("ca", "abc", score_cutoff=0.7) == 0.6666666666666666
    assert m.osa_normalized_distance("ca", "abc", score_cutoff=0.7) == 1.0
    assert m.osa_distance("ca", "abc", score_cutoff=2) == 3
    assert m.damerau_levenshtein_distance("ca", "abc", score_cutoff=2) == 2


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("missing", [None, float("nan")])
def test_missing_input(family, missing):
    def processor(_):
        raise AssertionError("processor called")

    for a, b in ((missing, "abc"), ("abc", missing)):
        got = tuple(fn(family, k)(a, b, processor=processor) for k in KINDS)
        assert got == (0, 0, 1.0, 0.0)


@pytest.mark.parametrize("family", FAMILIES)
def test_argument_errors(family):
    with pytest.raises(TypeError, match="argument 'score_cutoff'"):
        fn(family, "distance")("a", "b", score_cutoff=1.5)
    with pytest.raises(OverflowError):
        fn(family, "similarity")("a", "b", score_cutoff=-1)
    with pytest.raises(OverflowError):
        fn(family, "distance")(None, "b", score_cutoff=2**64)
    with pytest.raises(TypeError, match="argument 'score_cutoff'"):
        fn(family, "normalized_distance")("a", "b", score_cutoff="x")
    with pytest.raises(TypeError, match="expected str, bytes, or sequence"):
        fn(family, "distance")(5, "b")
    with pytest.raises(TypeError, match="expected str, bytes, or sequence"):
        fn(family, "distance")("a", "b", processor=lambda s: None)
    with pytest.raises(TypeError):
        fn(family, "distance")("a", "b", None)
    with pytest.raises(TypeError):
        fn(family, "distance")([[1]], "b")
    assert fn(family, "distance")(s1="ab", s2="ba") == 1
    assert fn(family, "distance")(" AB", "ba", processor=lambda s: s.strip().lower()) == 1


def random_pairs(seed, lengths, alphabets):
    rng = random.Random(seed)
    for n in lengths:
        for alphabet in alphabets:
            a = random_text(rng, n, alphabet)
            # near copies with exchanges planted, then edits; and an
            # unrelated partner
            b = list(a)
            for _ in range(rng.randrange(1, 6)):
                if len(b) >= 2:
                    i = rng.randrange(len(b) - 1)
                    b[i], b[i + 1] = b[i + 1], b[i]
            b = mutate(rng, "".join(b), rng.randrange(4), alphabet)
            yield a, b
            yield a, random_text(rng, rng.choice(lengths), alphabet)


# Lengths around the machine word of the bit vectors; alphabets of bytes,
# of code points (some above 255) and mixed.
LENGTHS = [0, 1, 2, 5, 63, 64, 65, 127, 128, 129, 192]
ALPHABETS = ["ab", "abcd", "abcdefghij", "a\xe9\u4e2d\u6587", "xy\U0001f600"]


@pytest.mark.parametrize("family", FAMILIES)
def test_random_against_reference(family):
    dist = fn(family, "distance")
    ref = REFS[family]
    for a, b in random_pairs(7, LENGTHS, ALPHABETS):
        expected = ref(a, b)
        assert dist(a, b) == expected, (a, b)
        assert dist(b, a) == expected
        # the same values as 64-bit items, and widened against bytes
        assert dist(list(a), [ord(c) for c in b]) == expected
        if a.isascii():
            assert dist(a.encode(), b) == expected


@pytest.mark.parametrize("family", FAMILIES)
def test_random_kinds_agree(family):
    rng = random.Random(11)
    for a, b in random_pairs(3, [3, 10, 70], ["abc"]):
        d = fn(family, "distance")(a, b)
        n = max(len(a), len(b))
        assert fn(family, "similarity")(a, b) == n - d
        assert fn(family, "normalized_distance")(a, b) == (d / n if n else 0.0)
        assert fn(family, "normalized_similarity")(a, b) == (1.0 - d / n if n else 1.0)
        c = rng.randrange(n + 1)
        assert fn(family, "distance")(a, b, score_cutoff=c) == (d if d <= c else c + 1)


def test_long_equal_ends():
    a = "x" * 10000 + "pq" + "y" * 10000
    b = "x" * 10000 + "qp" + "y" * 10000
    assert m.osa_distance(a, b) == 1
    assert m.damerau_levenshtein_distance(a, b) == 1


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator aborts instead of failing the allocation")
def test_table_too_large_is_memory_error():
    # Different ends keep the whole middle: a table of 9 x 10^10 cells.
    a = b"a" + b"x" * 300_000 + b"b"
    b = b"c" + b"y" * 300_000 + b"d"
    with pytest.raises(MemoryError):
        m.damerau_levenshtein_distance(a, b)
    with pytest.raises(MemoryError):
        m.damerau_levenshtein_normalized_similarity(list(a), b)
    # OSA keeps no table.
    assert m.osa_distance(a[:3000], b[:3000]) == 3000
