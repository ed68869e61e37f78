import math

import pytest

import _sorvane as m

KINDS = ("distance", "similarity", "normalized_distance", "normalized_similarity")


@pytest.mark.parametrize("fam, a, b, expected", [
    ("prefix", "abcd", "abxy", (2, 2, 0.5, 0.5)),
    ("postfix", "hello", "jello", (1, 4, 0.2, 0.8)),
    ("prefix", "", "", (0, 0, 0.0, 1.0)),
    ("postfix", "", "", (0, 0, 0.0, 1.0)),
    ("prefix", "", "abc", (3, 0, 1.0, 0.0)),
    ("postfix", "abc", "", (3, 0, 1.0, 0.0)),
    ("prefix", "aaa", "aaa", (0, 3, 0.0, 1.0)),
    ("postfix", "aaa", "aaa", (0, 3, 0.0, 1.0)),
    ("postfix", "aa", "a", (1, 1, 0.5, 0.5)),
    ("prefix", "abc", "abcde", (2, 3, 0.4, 0.6)),
    ("postfix", "abc", "abcde", (5, 0, 1.0, 0.0)),
    ("postfix", "abc", "xxabc", (2, 3, 0.4, 0.6)),
    ("prefix", "\xe9t\xe9", "\xe9t\xe8", (1, 2, 1 / 3, 1 - 1 / 3)),
    ("prefix", "abc", ["a", "b", "d"], (1, 2, 1 / 3, 1 - 1 / 3)),
    ("prefix", "\xe9", [233], (0, 1, 0.0, 1.0)),
    ("prefix", "abc", b"abc", (0, 3, 0.0, 1.0)),
])
def test_values(fam, a, b, expected):
    got = tuple(getattr(m, f"{fam}_{k}")(a, b) for k in KINDS)
    assert got == expected
    assert type(got[0]) is int and type(got[2]) is float


def test_similarity_is_one_minus_quotient():
    assert m.prefix_normalized_similarity("abc", "abd") == 0.6666666666666667
    assert m.postfix_normalized_similarity("xbc", "abc") == 0.6666666666666667


@pytest.mark.parametrize("fn, a, b, cutoff, expected", [
    (m.prefix_distance, "abcd", "wxyz", 2, 3),
    (m.prefix_distance, "abcd", "wxyz", 4, 4),
    (m.prefix_distance, "abcd", "wxyz", 0, 1),
    (m.postfix_distance, "abcd", "abcd", 0, 0),
    (m.prefix_distance, "abcd", "wxyz", 2**64 - 1, 4),
    (m.prefix_normalized_distance, "abcd", "abxy", 0.4, 1.0),
    (m.prefix_normalized_distance, "abcd", "abxy", 0.5, 0.5),
    (m.prefix_normalized_distance, "abcd", "abxy", math.nan, 0.5),
    (m.prefix_normalized_similarity, "abcd", "abxy", 0.5, 0.5),
    (m.prefix_normalized_similarity, "abcd", "abxy", 0.6, 0.0),
    (m.prefix_normalized_similarity, "abcd", "abxy", math.nan, 0.5),
    (m.postfix_normalized_similarity, "hello", "jello", 0.8, 0.8),
    (m.postfix_normalized_distance, "hello", "jello", 0.1, 1.0),
    # integer similarities accept a cutoff but do not apply it
    (m.prefix_similarity, "abcd", "abxy", 3, 2),
    (m.postfix_similarity, "hello", "jello", 10, 4),
])
def test_cutoffs(fn, a, b, cutoff, expected):
    assert fn(a, b, score_cutoff=cutoff) == expected


def test_missing_input_skips_processor():
    def proc(x):
        raise AssertionError("called")

    for fam in ("prefix", "postfix"):
        assert getattr(m, f"{fam}_distance")(None, "abc", processor=proc) == 0
        assert getattr(m, f"{fam}_similarity")("abc", math.nan, processor=proc) == 0
        assert getattr(m, f"{fam}_normalized_distance")(None, "abc", processor=proc) == 1.0
        assert getattr(m, f"{fam}_normalized_similarity")(None, "abc", processor=proc) == 0.0


def test_signatures():
    for fam in ("prefix", "postfix"):
        for k in KINDS:
            fn = getattr(m, f"{fam}_{k}")
            assert fn.__text_signature__ == "(s1, s2, *, processor=None, score_cutoff=None)"
            assert fn.__name__ == f"{fam}_{k}"
