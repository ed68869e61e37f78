import os
import random
import string

import pytest

import _sorvane as m
from reference import soundex_encode as reference_soundex

FUNCS = ("soundex_encode", "soundex_distance", "soundex_similarity", "soundex_normalized_similarity",
         "soundex_normalized_distance")


@pytest.mark.parametrize("text, code", [
    ("", "0000"), ("123", "0000"), ("-- !", "0000"), ("\xe9\xe8\u0394", "0000"),
    ("Robert", "R163"), ("Rupert", "R163"), ("robert", "R163"),
    ("Tymczak", "T522"), ("Honeyman", "H555"), ("Lee", "L000"), ("hw", "H000"), ("W", "W000"),
    ("Pfister", "P236"),      # the first letter's digit suppresses the next one
    ("Ashcraft", "A261"),     # H and W do not separate equal digits
    ("sas", "S200"),          # vowels do
    ("Sy s", "S200"),         # so does Y
    ("s-s", "S000"), ("S\xe7s", "S000"),  # skipped characters do not
    ("  x", "X000"), ("\xe9clair", "C460"), ("1a", "A000"),
    ("Gutierrez", "G362"),    # stops after four characters
    ("bbbbbbbbbb", "B000"), ("bcdlmr", "B234"),
])
def test_encode(text, code):
    assert m.soundex_encode(text) == code
    assert m.soundex_encode(s=text) == code
    assert reference_soundex(text) == code


@pytest.mark.parametrize("a, b, equal", [
    ("Robert", "Rupert", 4), ("", "123", 4), ("", "Robert", 0), ("Robert", "Rubin", 2),
    ("Tymczak", "Lee", 0), ("Lee", "Lea", 4), ("Honeyman", "Hanamen", 4),
])
def test_comparisons(a, b, equal):
    assert m.soundex_similarity(a, b) == equal
    assert m.soundex_distance(a, b) == 4 - equal
    assert m.soundex_normalized_similarity(a, b) == equal * 0.25
    assert m.soundex_normalized_distance(a, b) == 1.0 - equal * 0.25
    assert m.soundex_distance(s1=a, s2=b) == 4 - equal
    assert type(m.soundex_distance(a, b)) is int and type(m.soundex_normalized_distance(a, b)) is float


def test_random_texts_against_reference():
    rng = random.Random(41)
    alphabet = "aeiouyhwbfpvcgjkqsxzdtlmnrAHWBLR -1\xe9\u0394"
    for _ in range(3000):
        s = "".join(rng.choice(alphabet) for _ in range(rng.randrange(12)))
        assert m.soundex_encode(s) == reference_soundex(s), s


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_jellyfish_agrees_on_words_of_ascii_letters():
    jellyfish = pytest.importorskip("jellyfish")
    path = "/usr/share/dict/words"
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            words = [w for w in f.read().split() if w.isascii() and w.isalpha()]
    else:
        rng = random.Random(7)
        words = ["".join(rng.choice(string.ascii_letters) for _ in range(rng.randrange(1, 12)))
                 for _ in range(20000)]
    words = words[::7]
    mismatches = [w for w in words if m.soundex_encode(w) != jellyfish.soundex(w)]
    assert mismatches == []


def test_str_subclass_accepted():
    class S(str):
        pass

    assert m.soundex_encode(S("Robert")) == "R163"
    assert m.soundex_distance(S("Robert"), "Rupert") == 0


@pytest.mark.parametrize("call, name", [
    (lambda: m.soundex_encode(None), "s"),
    (lambda: m.soundex_encode(b"abc"), "s"),
    (lambda: m.soundex_distance(None, "a"), "s1"),
    (lambda: m.soundex_distance("a", None), "s2"),
    (lambda: m.soundex_similarity(["a"], None), "s1"),
    (lambda: m.soundex_normalized_distance("a", 1), "s2"),
])
def test_non_text_is_refused(call, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': .*str"):
        call()


def test_lone_surrogate_raises_the_interpreters_error():
    with pytest.raises(UnicodeEncodeError):
        m.soundex_encode("a\ud800")
    with pytest.raises(UnicodeEncodeError):
        m.soundex_similarity("a", "\udfff")


def test_argument_binding():
    with pytest.raises(TypeError):
        m.soundex_encode()
    with pytest.raises(TypeError):
        m.soundex_encode("a", "b")
    with pytest.raises(TypeError):
        m.soundex_distance("a")
    with pytest.raises(TypeError):
        m.soundex_distance("a", "b", processor=None)


def test_signatures():
    assert m.soundex_encode.__text_signature__ == "(s)"
    for name in FUNCS[1:]:
        assert getattr(m, name).__text_signature__ == "(s1, s2)"
