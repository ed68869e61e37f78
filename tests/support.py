"""Helpers shared by the test files: an integer-like object, seeded random texts,
inputs of each element width, the child process of handler_child.py, signal handlers for the
length of a test, and a count of what a raising call leaves alive."""
import contextlib
import gc
import os
import signal
import subprocess
import sys
import weakref
from pathlib import Path


# Integers whose products with 0x9E3779B97F4A7C15 (the golden ratio's
# multiplier) are 1, 2, ...: they share the top bits of a multiplicative hash.
GOLDEN_INVERSE = pow(0x9E3779B97F4A7C15, -1, 2**64)


def crafted(count, start=1):
    return [k * GOLDEN_INVERSE % 2**64 for k in range(start, start + count)]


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


@contextlib.contextmanager
def handling(handlers):
    """Installs `handlers` ({signal number: handler}) and unblocks their
    signals for the block; then puts back the handlers and the mask it found.
    A test that raises a signal depends on neither: a script's background job
    starts with SIGINT ignored, and the interpreter then leaves it ignored
    instead of raising KeyboardInterrupt."""
    old = {sig: signal.signal(sig, handler) for sig, handler in handlers.items()}
    mask = signal.pthread_sigmask(signal.SIG_UNBLOCK, handlers)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        for sig, handler in old.items():
            if handler is not None:
                signal.signal(sig, handler)


# What a child process that raises SIGINT runs first: it inherits an ignored
# SIGINT, and a blocked one, from whatever started the suite.
SIGINT_RAISES = ("import signal; signal.signal(signal.SIGINT, signal.default_int_handler); "
                 "signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT, signal.SIGALRM})\n")


# A child whose daemon threads loop on one call while the main thread ends
# the program: the interpreter's shutdown meets them inside the call, some
# while they wait to take the lock back.
_EXIT_WHILE_IN_CALL = r"""
import random, sys, threading, time
import _sorvane as m

rng = random.Random(5)
T = ["".join(rng.choice("abcdefgh ") for _ in range(rng.randint(5, 25))) for _ in range(20000)]
LONG = T * 20
road = sys.argv[1]
if road == "cdist":
    call = lambda: m.cdist(T[:500], T, "wratio", None)
elif road == "extract_accented":
    call = lambda: m.extract("abcdéf", T * 5, "wratio", None)
elif road.startswith("extract"):
    fn = getattr(m, road)
    call = lambda: fn("abcdef", LONG, "wratio", None)
elif road == "cosine":
    rows = [[rng.random() for _ in range(64)] for _ in range(1500)]
    call = lambda: m.cosine_similarity_matrix(rows, rows)
elif road == "bm25_batch":
    index = m.BM25Index(T * 5)
    call = lambda: index.get_batch_scores(T[:20])
elif road == "hybrid":
    hybrid = m.HybridSearchIndex(T * 5)
    call = lambda: [hybrid.search(q, n=5, bm25_candidates=100000) for q in T[:20]]
elif road == "join":
    joiner = m.MultiJoiner()
    joiner.add_array("x", texts=T[:1000])
    joiner.add_array("y", texts=T[:5000])
    call = lambda: joiner.join(3)
elif road == "dedupe":
    call = lambda: m.BKTree().dedupe(T[:3000], 2)

started = threading.Event()

def work():
    while True:
        started.set()
        call()

for _ in range(4):
    threading.Thread(target=work, daemon=True).start()
started.wait()
time.sleep(0.3)
"""


def exit_while_in_call(road):
    """(status, stderr) of a program that ends while four daemon threads loop
    on the call `road` names (see above)."""
    r = subprocess.run([sys.executable, "-c", _EXIT_WHILE_IN_CALL, road], capture_output=True, text=True,
                       timeout=300)
    return r.returncode, r.stderr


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


class _Local:
    pass


def locals_alive_after(call, times=5):
    """How many of `times` objects, each held by the frame that made `call`
    and caught what it raised, outlive their frames after two collections.
    Under PyPy an exception taken out through the C API brought C copies of
    its traceback's frames, which kept every frame up to the caller alive
    through several collections (a loop of such calls grew by gigabytes)."""

    def caller():
        local = _Local()
        try:
            call()
        except BaseException:  # noqa: B036 - whatever it raises
            pass
        return weakref.ref(local)

    refs = [caller() for _ in range(times)]
    gc.collect()
    gc.collect()
    return sum(r() is not None for r in refs)
