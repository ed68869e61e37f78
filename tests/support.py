"""Helpers shared by the test files: an integer-like object, seeded random texts,
inputs of each element width, and the child process of handler_child.py."""
import os
import subprocess
import sys
from pathlib import Path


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


def handler_child(case, container, mode, threads=None):
    """Runs handler_child.py (an extract call whose choices a signal handler
    changes) in a child process, with SORVANE_NUM_THREADS=threads if given;
    "ok", or what went wrong."""
    env = dict(os.environ)
    env.pop("SORVANE_NUM_THREADS", None)
    if threads is not None:
        env["SORVANE_NUM_THREADS"] = str(threads)
    here = Path(__file__).parent
    r = subprocess.run([sys.executable, str(here / "handler_child.py"), case, container, mode], env=env, cwd=here,
                       capture_output=True, text=True, timeout=300)
    if r.returncode == 0:
        return r.stdout.strip()
    return f"exit {r.returncode}: {r.stderr[-3000:]}"
