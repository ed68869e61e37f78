"""Conversion of inputs into comparable sequences, widening, missing input and the processor."""
import decimal
import math

import pytest

import _sorvane as m
from support import Index

SIM = m.prefix_similarity      # length of the common leading run
POST = m.postfix_similarity
DIST = m.prefix_distance



LATIN1 = "\xe9t\xe9"            # one byte per code point in the interpreter
BMP = "\u20ac\u4e2d\u6587"       # two bytes
ASTRAL = "\U0001f600\U0001f601"  # four bytes


@pytest.mark.parametrize("a, b, expected", [
    ("abc", b"abc", 3),
    ("abc", [97, 98, 99], 3),
    ("abc", ["a", "b", "c"], 3),
    (b"abc", ("a", 98, Index(99)), 3),
    ("\xe9", b"\xe9", 1),           # a byte and a code point of the same value
    ("\xe9", [233], 1),
    (LATIN1, [0xE9, "t", 0xE9], 3),
    (BMP, [0x20AC, 0x4E2D, 0x6587], 3),
    (ASTRAL, [0x1F600, 0x1F601], 2),
    (ASTRAL, "\U0001f600x", 1),
    (BMP + "x", BMP + "y", 3),
    ([True, False], [1, 0], 2),
    (bytearray(b"ab"), "ab", 2),
    ({"a": 1, "b": 2}, "ab", 2),    # dicts give their keys
    ((c for c in "ab"), "ab", 2),   # generators are consumed
    (range(3), [0, 1, 2], 3),
    ([1.0], [1], 1),                # hash(1.0) == 1
    ([-1], [-1], 1),                # negative ints fall back to their hash
    ([2**64], [2**64], 1),
    ([2**64 - 1], [2**64 - 1], 1),
    (["ab"], ["ab"], 1),            # longer texts by hash
    (["ab"], ["ba"], 0),
    ([(1, 2)], [(1, 2)], 1),
    ([None], [None], 1),
    ("", b"", 0),
    ("", [], 0),
])
def test_elements_compare_by_value(a, b, expected):
    assert SIM(a, b) == expected


def test_hash_keys_of_other_items():
    # A two-character text is keyed by its hash, so it differs from its code points.
    assert SIM(["ab"], [ord("a")]) == 0
    # A negative int is keyed by its hash taken as an unsigned 64-bit value.
    assert SIM([-2], [2**64 - 2]) == 1


def test_lengths_count_code_points():
    assert DIST("\xe9t\xe9", "\xe9t\xe8") == 1
    assert m.prefix_normalized_distance(ASTRAL, "") == 1.0
    assert DIST(ASTRAL, "") == 2
    assert DIST(BMP, b"") == 3


class MinusOneNA:
    """A float value of -1.0, the value a failed conversion also returns: here
    no error is pending, so the value stands and the text is never asked for."""

    def __float__(self):
        return -1.0

    def __str__(self):
        return "<NA>"


class BadIter:
    """Iterating fails with something other than TypeError."""

    def __iter__(self):
        raise ValueError("no items")


@pytest.mark.parametrize("bad", [5, 1.5, None.__class__, MinusOneNA(), BadIter()])
def test_unconvertible_inputs(bad):
    with pytest.raises(TypeError) as info:
        SIM(bad, "a")
    assert str(info.value) == "expected str, bytes, or sequence"


def test_item_errors_propagate():
    with pytest.raises(TypeError, match="unhashable"):
        SIM([[1]], "a")
    # lone surrogates, high and low, cannot be compared
    for lone in ("\ud800", "\udbff", "\udc80", "\udfff"):
        with pytest.raises(UnicodeEncodeError):
            SIM(lone, "a")
        with pytest.raises(UnicodeEncodeError):
            SIM([lone], "a")
        with pytest.raises(UnicodeEncodeError):
            m.levenshtein_distance("a" + lone, "a")

    def broken():
        yield "a"
        raise KeyError("boom")

    with pytest.raises(KeyError):
        SIM(broken(), "a")


class NanLike:
    def __float__(self):
        return math.nan


class NAText:
    def __str__(self):
        return "<NA>"


class IndexNA:
    """A float value by way of __index__, so never missing, whatever its text."""

    def __index__(self):
        return 3

    def __str__(self):
        return "<NA>"


class BadStr:
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize("value, missing", [
    (None, True),
    (math.nan, True),
    (decimal.Decimal("nan"), True),
    (NanLike(), True),
    ("<NA>", True),
    (NAText(), True),
    (0, False),
    (-1, False),
    (-1.0, False),
    ("", False),
    ("nan", False),
    ("<na>", False),
    (" <NA>", False),
    ("<NA> ", False),
    (10**400, False),   # too large for a float: not missing
    (BadStr(), False),
    (IndexNA(), False),
    (MinusOneNA(), False),
    (BadIter(), False),
    (b"<NA>", False),
])
def test_missing_input(value, missing):
    calls = []

    def proc(x):
        calls.append(x)
        return "abc"

    expected = 1.0 if missing else 0.0
    assert m.prefix_normalized_distance(value, "abc", processor=proc) == expected
    assert m.prefix_normalized_distance("abc", value, processor=proc) == expected
    assert (calls == []) == missing


def test_missing_values_per_kind():
    for fam in ("prefix", "postfix"):
        assert getattr(m, f"{fam}_distance")(None, "abc") == 0
        assert getattr(m, f"{fam}_similarity")("abc", None) == 0
        assert getattr(m, f"{fam}_normalized_distance")(None, "abc") == 1.0
        assert getattr(m, f"{fam}_normalized_similarity")(math.nan, "abc") == 0.0


def test_processor_order_and_count():
    calls = []

    def proc(x):
        calls.append(x)
        return x.upper()

    assert SIM("ab", "AB", processor=proc) == 2
    assert calls == ["ab", "AB"]


def test_processor_error_stops_before_second_input():
    calls = []

    def proc(x):
        calls.append(x)
        raise ValueError("nope")

    with pytest.raises(ValueError, match="nope"):
        SIM("a", "b", processor=proc)
    assert calls == ["a"]
    with pytest.raises(TypeError):
        SIM("a", "b", processor=5)


def test_processor_result_is_not_tested_for_missing():
    with pytest.raises(TypeError) as info:
        SIM("a", "b", processor=lambda x: None)
    assert str(info.value) == "expected str, bytes, or sequence"


def test_processor_none_means_no_processor():
    assert SIM("ab", "ab", processor=None) == 2


def test_list_mutated_during_conversion():
    items = []

    class Shrinker:
        def __index__(self):
            items.clear()
            return 1

    items.extend([Shrinker(), 2, 3])
    assert SIM(items, [1]) in (0, 1)  # no crash, whatever was read
