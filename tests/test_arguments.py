"""Argument binding and conversion errors of the binding layer, seen through a metric."""
import pytest

import _sorvane as m
from support import Index

F = m.prefix_distance
NF = m.prefix_normalized_distance


@pytest.mark.parametrize("call, exc, message", [
    (lambda: F("a"), TypeError, "prefix_distance() missing required argument 's2' (pos 2)"),
    (lambda: F(), TypeError, "prefix_distance() missing required argument 's1' (pos 1)"),
    (lambda: F(s2="a"), TypeError, "prefix_distance() missing required argument 's1' (pos 1)"),
    (lambda: F("a", "b", None), TypeError, "prefix_distance() takes exactly 2 positional arguments (3 given)"),
    (lambda: F("a", "b", foo=1), TypeError, "'foo' is an invalid keyword argument for prefix_distance()"),
    (lambda: F("a", s1="b"), TypeError, "argument for prefix_distance() given by name ('s1') and position (1)"),
    (lambda: F("a", "b", score_cutoff="x"), TypeError,
     "argument 'score_cutoff': 'str' object cannot be interpreted as an integer"),
    (lambda: F("a", "b", score_cutoff=1.5), TypeError,
     "argument 'score_cutoff': 'float' object cannot be interpreted as an integer"),
    (lambda: NF("a", "b", score_cutoff="x"), TypeError, "argument 'score_cutoff': must be real number, not str"),
])
def test_binding_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("cutoff", [-1, 2**64])
def test_integer_cutoff_out_of_range_is_overflow(cutoff):
    with pytest.raises(OverflowError):
        F("a", "b", score_cutoff=cutoff)
    # Options are read before the missing-input test.
    with pytest.raises(OverflowError):
        F(None, "b", score_cutoff=cutoff)


def test_option_errors_come_before_missing_input():
    with pytest.raises(TypeError, match="argument 'score_cutoff'"):
        F(None, "b", score_cutoff="x")



def test_cutoff_accepts_index_objects_bools_and_max():
    assert F("abcd", "wxyz", score_cutoff=Index(2)) == 3
    assert F("abcd", "wxyz", score_cutoff=True) == 2
    assert F("abcd", "wxyz", score_cutoff=2**64 - 1) == 4
    assert NF("abcd", "abxy", score_cutoff=1) == 0.5  # an int taken as 1.0


def test_float_options_take_index_objects():
    # A float option reads anything with a float value, an integer index included.
    assert NF("abcd", "abxy", score_cutoff=Index(1)) == 0.5
    assert m.jaro_winkler_similarity("MARTHA", "MARHTA", prefix_weight=Index(0)) == m.jaro_similarity("MARTHA", "MARHTA")
    assert m.gotoh_distance("ab", "b", open_penalty=Index(3)) == m.gotoh_distance("ab", "b", open_penalty=3.0)
    with pytest.raises(ZeroDivisionError):
        NF("a", "b", score_cutoff=Index(ZeroDivisionError()))


def test_keywords_bind_inputs():
    assert F(s1="abcd", s2="abxy") == 2
    assert F(s2="abxy", s1="abcd") == 2
