"""Reference and memory leak check: run a call many times, including calls
that raise, and see that the interpreter's allocated blocks and the
process's resident memory stay flat.

A leaked reference keeps one block per call alive: after warm-up rounds the
count of allocated blocks (CPython) may only move by a small slack. Native
memory (a copy of an input that is never freed) does not show in those
blocks, so the calls use inputs of some kilobytes, and neither the C heap in
use (glibc's count) nor the resident set size may grow by more than a few
mebibytes over all rounds (on PyPy only the C heap). Under AddressSanitizer
freed memory stays in quarantine, so memory says nothing there, and the
interpreter runs on plain malloc, which counts no blocks: the leak checks
proper belong to the plain CPython run.

The counts are the whole process's, so the checks run in a child interpreter
of their own (`Apart`): threads that earlier tests left behind (a scheduler's
event loop, its stack sampler) allocate and free objects while a check
counts, and how far they get depends on the machine's load."""
import gc
import importlib
import json
import os
import subprocess
import sys
from pathlib import Path

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
# PyPy's collector keeps the arenas it grew into and sizes its next
# collection by the heap, so its resident memory climbs without a leak; the C
# heap in use is watched there instead.
PYPY = sys.implementation.name == "pypy"
# An interpreter on plain malloc (PYTHONMALLOC=malloc, as the sanitizer run
# uses so that it sees every object) counts no blocks.
HAS_BLOCKS = hasattr(sys, "getallocatedblocks") and sys.implementation.name == "cpython" and sys.getallocatedblocks() > 0


def _heap_probe():
    """glibc's count of heap bytes in use (small chunks plus mapped ones), or
    None where it cannot be read. Unlike resident memory it does not hide a
    leak behind memory that earlier work freed and the allocator kept."""
    if UNDER_ASAN:
        return None
    try:
        import ctypes

        class MallInfo2(ctypes.Structure):
            _fields_ = [(n, ctypes.c_size_t) for n in
                        ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                         "fordblks", "keepcost")]

        fn = ctypes.CDLL(None).mallinfo2
        fn.restype = MallInfo2
        fn.argtypes = []
    except (ImportError, OSError, AttributeError):
        return None

    def heap_bytes():
        info = fn()
        return info.uordblks + info.hblkhd

    return heap_bytes


heap_bytes = _heap_probe()


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _settle():
    # PyPy frees objects handed out through its C-API emulation over several
    # collections, not in the first.
    for _ in range(3 if sys.implementation.name == "cpython" else 8):
        gc.collect()
    # CPython's attribute cache keeps a reference to the name of each lookup
    # it caches, in a slot chosen by the name's address: a call that looks up
    # a name it has just built (unpickling does, for every global) fills the
    # cache's 4096 slots with strings of its own, a few blocks per call and
    # fewer as the slots fill, for thousands of calls. Emptied, it keeps none.
    clear = getattr(sys, "_clear_type_cache", None)
    if clear is not None:
        clear()


def _run(call, times):
    for _ in range(times):
        try:
            call()
        except Exception:
            pass


def assert_flat(call, times=200, rounds=4, block_slack=None, rss_slack=4 << 20, windows=3):
    """Runs `call` `times` times to warm up (caches, interned objects, free
    lists), then in windows of `rounds` * `times` calls, and fails when blocks
    or memory grew in every window. Caches and allocator arenas move the
    counts by a bounded amount now and then; a leak moves them in proportion
    to the calls, so each window is twice as long as the one before and the
    block slack (a third of a block per call unless given) grows with it.
    Exceptions from `call` are expected and ignored: the raising paths are the
    ones most likely to forget a reference."""
    _run(call, times)
    _settle()
    failures = []
    for w in range(windows):
        calls = times * rounds << w
        slack = block_slack if block_slack is not None else calls // 3
        blocks0 = sys.getallocatedblocks() if HAS_BLOCKS else 0
        rss0 = resident_bytes()
        heap0 = heap_bytes() if heap_bytes is not None else 0
        _run(call, calls)
        _settle()
        failures = []
        if HAS_BLOCKS:
            grown = sys.getallocatedblocks() - blocks0
            if grown > slack:
                failures.append(f"{grown} blocks kept over {calls} calls")
        if heap_bytes is not None:
            grown = heap_bytes() - heap0
            if grown > rss_slack:
                failures.append(f"heap in use grew by {grown} bytes over {calls} calls")
        if not UNDER_ASAN and not PYPY:
            grown = resident_bytes() - rss0
            if grown > rss_slack:
                failures.append(f"resident memory grew by {grown} bytes over {calls} calls")
        if not failures:
            return
    raise AssertionError("; ".join(failures))


class Apart:
    """Runs checks in one child interpreter, started at the first and kept
    for the next: `check(name)` calls `function(name)` of `module` (a test
    file beside this one) there, and raises the AssertionError it raised.
    The child has no thread but the pool's and runs nothing but checks. A
    child that dies is reported and replaced by a new one at the next check."""

    def __init__(self, module, function):
        self._args = [sys.executable, "-c", f"import leak_check; leak_check._serve({module!r}, {function!r})"]
        self._child = None

    def check(self, name):
        if self._child is None:
            # The child finds what this interpreter found (pytest included),
            # however the suite was started.
            env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
            self._child = subprocess.Popen(self._args, cwd=Path(__file__).parent, env=env, text=True,
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self._child.stdin.write(json.dumps(name) + "\n")
        self._child.stdin.flush()
        line = self._child.stdout.readline()
        if not line:
            code = self.close()
            raise AssertionError(f"the checking interpreter ended with {code} during {name}")
        outcome, message = json.loads(line)
        if outcome == "failed":
            raise AssertionError(message)
        if outcome == "error":
            raise RuntimeError(message)

    def close(self):
        child, self._child = self._child, None
        if child is None:
            return None
        child.stdin.close()
        code = child.wait()
        child.stdout.close()
        return code


def _serve(module, function):
    import traceback

    replies = sys.stdout
    sys.stdout = sys.stderr  # whatever a check prints stays out of the replies
    run = getattr(importlib.import_module(module), function)
    for line in sys.stdin:
        try:
            run(json.loads(line))
            reply = ["passed", ""]
        except AssertionError as e:
            reply = ["failed", str(e)]
        except Exception:
            reply = ["error", traceback.format_exc()]
        replies.write(json.dumps(reply) + "\n")
        replies.flush()
