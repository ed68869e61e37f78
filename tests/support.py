"""Helpers shared by the test files: an integer-like object, seeded random texts, and
inputs of each element width."""


class Index:
    """An integer by way of __index__, or an error raised from there."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value



def random_text(rng, n, alphabet):
    return "".join(rng.choice(alphabet) for _ in range(n))


def mutate(rng, s, edits, alphabet):
    """`s` after `edits` random replacements, insertions and deletions."""
    s = list(s)
    for _ in range(edits):
        op = rng.randrange(3)
        if op == 0 and s:
            s[rng.randrange(len(s))] = rng.choice(alphabet)
        elif op == 1:
            s.insert(rng.randrange(len(s) + 1), rng.choice(alphabet))
        elif s:
            del s[rng.randrange(len(s))]
    return "".join(s)


# Inputs of the three element widths: ASCII text (8 bits), text with a
# non-ASCII letter (32 bits), lists of integers (64 bits, some above 2^32).
WIDTHS = {
    "bytes": lambda s: s,
    "chars": lambda s: s.replace("a", "\xe9") + "\u0394",
    "hashes": lambda s: [ord(c) << 40 for c in s],
}


def signature(f):
    """The text signature of a module function; under PyPy the per-pair
    functions are wrappers that keep the native function in `__wrapped__`."""
    return getattr(getattr(f, "__wrapped__", f), "__text_signature__", None) or ""
