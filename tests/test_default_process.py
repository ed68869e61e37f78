"""default_process: non-alphanumerics to blanks, full lower case, trimmed.

The module's character data is Unicode 17.0; the interpreters under test ship
older versions (CPython 3.11: 14.0, PyPy 3.9: 13.0). Comparisons with the
interpreter's own data are therefore restricted to characters it knows, and
to the properties it exposes faithfully; everything else is checked against
small hand tables.
"""
import random
import unicodedata

import pytest

import _sorvane as m

dp = m.default_process


@pytest.mark.parametrize("s, expected", [
    # missing and empty
    (None, ""),
    ("", ""),
    (b"", ""),
    # blanks, punctuation, trimming
    ("Hello, World!", "hello  world"),
    ("  padded  ", "padded"),
    ("a\tb", "a b"),
    ("a--b", "a  b"),
    ("!!!", ""),
    ("\t \n", ""),
    ("  a  b  ", "a  b"),
    ("ABC xyz 019", "abc xyz 019"),
    ("_under_score_", "under score"),
    # byte strings are Latin-1
    (b"N\xc9", "n\xe9"),
    (b"Hello, World!", "hello  world"),
    (b"\xa0x\xa9", "x"),
    (b"\xb2\xaa\xff", "\xb2\xaa\xff"),
    # full lower case
    ("\u00df", "\u00df"),
    ("\u0130", "i\u0307"),
    ("X\u0130Y", "xi\u0307y"),
    ("\u00c9COLE", "\u00e9cole"),
    ("\u1e9e", "\u00df"),                 # capital sharp s
    ("\u01c5", "\u01c6"),                 # title-case digraph
    ("\u2160\u216b", "\u2170\u217b"),     # Roman numerals (Nl, cased)
    ("\u24b6\u24e9", "\u24d0\u24e9"),     # circled letters: symbols, yet Alphabetic
    ("\U00010400", "\U00010428"),         # Deseret
    ("\U0001e900", "\U0001e922"),         # Adlam
    ("\u0410\u0411\u0412", "\u0430\u0431\u0432"),
    # Final_Sigma
    ("\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"),
    ("\u03a3", "\u03c3"),
    ("\u03a3\u03a3", "\u03c3\u03c2"),
    ("\u039f\u03a3 \u039f\u03a3", "\u03bf\u03c2 \u03bf\u03c2"),
    ("\u039f\u03a3\u039f", "\u03bf\u03c3\u03bf"),
    ("\u039f\u03a3!", "\u03bf\u03c2"),
    ("\u039f\u03a3\u0345", "\u03bf\u03c2\u0345"),        # case-ignorable after, kept
    ("\u039f\u0345\u03a3", "\u03bf\u0345\u03c2"),        # case-ignorable before, skipped
    ("\u039f\u02b0\u03a3\u02b0\u039f", "\u03bf\u02b0\u03c3\u02b0\u03bf"),
    ("\u039f'\u03a3", "\u03bf \u03c3"),                  # the apostrophe became a blank first
    ("1\u03a3", "1\u03c3"),                              # a digit is not cased
    # kept and replaced characters
    ("\u00b2\u00aa", "\u00b2\u00aa"),
    ("a\u00a9b\u00a0c", "a b c"),
    ("\u00bd \u0661\u0662 \u3007", "\u00bd \u0661\u0662 \u3007"),  # No, Nd, Nl
    ("\u0915\u093e", "\u0915\u093e"),     # a vowel sign is Alphabetic
    ("e\u0301", "e"),                     # a combining accent is not
    ("\u3000\u65e5\u672c\u3000", "\u65e5\u672c"),
    ("a\u2028b\u00850", "a b 0"),
    ("\U0001f600A\U0001d400", "a\U0001d400"),  # emoji blank; mathematical capital kept
    ("a\ud800b", "a b"),                  # a lone surrogate is a blank, not an error
    ("\ud800", ""),
])
def test_cases(s, expected):
    got = dp(s)
    assert type(got) is str
    assert got == expected


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


@pytest.mark.parametrize("s, expected", [
    (StrSub("Ab C!"), "ab c"),
    (BytesSub(b"Ab\xc9"), "ab\xe9"),
])
def test_subclasses(s, expected):
    got = dp(s)
    assert type(got) is str and got == expected


@pytest.mark.parametrize("processor", [None, lambda s: "changed", str.upper, 5])
def test_processor_is_ignored(processor):
    assert dp("Some Text!", processor=processor) == "some text"
    assert dp(None, processor=processor) == ""


def test_processor_is_never_called():
    calls = []
    dp("x", processor=lambda s: calls.append(s))
    assert calls == []


@pytest.mark.parametrize("call, message", [
    (lambda: dp(5), "argument 's': 'int' object cannot be converted to str"),
    (lambda: dp(["a"]), "argument 's': 'list' object cannot be converted to str"),
    (lambda: dp(bytearray(b"a")), "argument 's': 'bytearray' object cannot be converted to str"),
    (lambda: dp(), "default_process() missing required argument 's' (pos 1)"),
    (lambda: dp("a", "b"), "default_process() takes exactly 1 positional argument (2 given)"),
    (lambda: dp("a", foo=1), "'foo' is an invalid keyword argument for default_process()"),
    (lambda: dp("a", s="b"), "argument for default_process() given by name ('s') and position (1)"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keyword_s_and_signature():
    assert dp(s="A b") == "a b"
    assert dp.__text_signature__ == "(s, *, processor=None)"
    assert not dp.__doc__
    assert dp.__module__ == "_sorvane"


def test_long_inputs_take_every_path():
    # Longer than any stack buffer, ASCII and not.
    assert dp("Ab-" * 1000) == ("ab " * 1000).strip()
    assert dp(b"Ab-" * 1000) == ("ab " * 1000).strip()
    assert dp("\u00c9b-" * 1000) == ("\u00e9b " * 1000).strip()
    assert dp("\u0130\u03a3 " * 500) == ("i\u0307\u03c2 " * 500).strip()


# Characters whose alphanumeric status the interpreter cannot tell, because
# Other_Alphabetic (marks and symbols) is not exposed: (char, expected).
OTHER_ALPHABETIC = [
    ("\u0345", "\u0345"), ("\u05b0", "\u05b0"), ("\u0903", "\u0903"), ("\u0e31", "\u0e31"),
    ("\u24b6", "\u24d0"), ("\U0001f130", "\U0001f130"), ("\U0001f150", "\U0001f150"),
    ("\u0300", ""), ("\u20dd", ""), ("\u00a9", ""), ("\u2603", ""), ("\u0488", ""),
]


@pytest.mark.parametrize("c, expected", OTHER_ALPHABETIC)
def test_marks_and_symbols(c, expected):
    assert dp(c) == expected


def interpreter_model(c):
    """One character, from the interpreter's own data: letters and Nd, Nl,
    No are alphanumeric (all letters are Alphabetic), their result is
    str.lower(); anything else is trimmed away."""
    cat = unicodedata.category(c)
    alnum = cat[0] == "L" or cat in ("Nd", "Nl", "No")
    return c.lower() if alnum else ""


def test_single_characters_against_interpreter():
    # Every character the interpreter knows, except marks and other symbols
    # (where Other_Alphabetic decides) and surrogates and private use. Across
    # the Unicode versions involved these properties and the lower-case
    # mappings of already assigned characters agree.
    mismatches = []
    for cp in range(0x110000):
        c = chr(cp)
        if unicodedata.category(c) in ("Cn", "Cs", "Co", "Mn", "Mc", "So"):
            continue
        expected = interpreter_model(c)
        if dp(c) != expected:
            mismatches.append(hex(cp))
    assert mismatches == []


# Characters for the random texts, with their alphanumeric status taken from
# Unicode 17.0 by hand: cased and case-ignorable letters around sigmas, the
# special lower case of U+0130, digits, marks, symbols and white space.
POOL = [
    ("A", True), ("b", True), ("Z", True), ("7", True), ("\u03a3", True), ("\u03a3", True),
    ("\u03c3", True), ("\u039f", True), ("\u0130", True), ("\u00c9", True), ("\u00df", True),
    ("\u0345", True), ("\u02b0", True), ("\u00b7", False), ("'", False), ("\u00ad", False),
    ("\u0301", False), ("\u0661", True), ("\u2160", True), ("\u00bd", True), ("\u65e5", True),
    ("\U00010400", True), ("\U0001d400", True), ("\U0001f600", False), (" ", False), ("\t", False),
    ("\u3000", False), ("\u00a0", False), ("-", False), (".", False), ("\u2028", False),
]


def pool_model(chars):
    """Replacement by the hand table, then the interpreter's str.lower() on
    the whole text (which applies Final_Sigma with its own Cased and
    Case_Ignorable data; for the pool these agree with Unicode 17.0)."""
    text = "".join(c if alnum else " " for c, alnum in chars)
    return text.lower().strip(" ")


def test_random_texts_against_model():
    rng = random.Random(20261214)
    for _ in range(3000):
        chars = [rng.choice(POOL) for _ in range(rng.randrange(0, 12))]
        s = "".join(c for c, _ in chars)
        assert dp(s) == pool_model(chars), ascii(s)


def test_random_byte_strings_against_model():
    rng = random.Random(7)
    for _ in range(2000):
        b = bytes(rng.choice(b"aZ09 -!\t\xa0\xaa\xb2\xc0\xdf\xe9\xf7\xff") for _ in range(rng.randrange(0, 10)))
        expected = "".join(c if interpreter_model(c) else " " for c in b.decode("latin-1")).lower().strip(" ")
        assert dp(b) == expected, b


def test_idempotent_on_random_texts():
    rng = random.Random(3)
    for _ in range(1000):
        s = "".join(rng.choice(POOL)[0] for _ in range(rng.randrange(0, 12)))
        once = dp(s)
        # Lower-casing U+0130 adds U+0307, a mark that a second pass blanks.
        if "\u0130" not in s:
            assert dp(once) == once, ascii(s)

