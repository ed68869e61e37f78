"""Memory running out: a call raises MemoryError (or succeeds), never ends the
process, and leaves every object as it was; the pool runs on the threads it
could start. Each case runs in a child process.

Two ways to run out: a lowered address-space limit (RLIMIT_AS), as a user
hits it, and failures on request (fail_on_demand.cpp, preloaded): an operator
new that fails at the k-th allocation of a call, which reaches every
allocation of the module in turn on both interpreters without the
interpreter's own memory running out, and a pthread_create that fails from
its k-th call on; and threads whose malloc fails from their start
(starve_new_threads.c, preloaded), for the C library's own allocations on a
new thread. A thread that meets the module for the first time once memory has
run out must not end the process either.
"""
import os
import shutil
import subprocess
import sys

import pytest

import _sorvane as m
from leak_check import UNDER_ASAN

PYPY = sys.implementation.name == "pypy"
HERE = os.path.dirname(os.path.abspath(__file__))

# The address-space limit cannot be lowered under the sanitizer, whose shadow
# memory takes terabytes of it.
needs_rlimit = pytest.mark.skipif(UNDER_ASAN or not sys.platform.startswith("linux"),
                                  reason="RLIMIT_AS: not under AddressSanitizer, Linux only")

# ---- RLIMIT_AS ----

LIMITED = r"""
import resource, sys
import _sorvane as m

case, extra = sys.argv[1], int(sys.argv[2])


def vm_size():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))


W = ["abcdefgh%d" % i for i in range(3000)]
state = lambda: None
if case == "pool":
    call = again = lambda: m.cdist(W[:100], W, "ratio", None)
elif case == "bm25":
    docs = ["doc %d apple" % i for i in range(1_000_000)]
    call, again = (lambda: m.BM25Index(docs)), (lambda: m.BM25Index(docs[:1000]))
elif case == "metadata":
    index = m.HybridSearchIndex(["doc %d apple" % i for i in range(100_000)])
    index.set_metadata_json(['{"k": %d}' % (i % 5) for i in range(100_000)])
    big = ['{"k": %d, "tag": "x"}' % i for i in range(100_000)]
    call = lambda: index.set_metadata_json(big)
    state = lambda: index.evaluate_filter_mask('["comparison", "k", "==", 3]')
    again = lambda: m.HybridSearchIndex(["a", "b"]).set_metadata_json(big[:2])
elif case == "batch":
    bm25 = m.BM25Index(["apple", "pear"])
    queries = ["apple %d" % i for i in range(1_000_000)]
    call, again = (lambda: bm25.get_batch_scores(queries)), (lambda: bm25.get_batch_scores(queries[:10]))
before = state()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + extra * 2**20, hard))
try:
    call()
    outcome = "ok"
except MemoryError:
    outcome = "MemoryError"
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
assert state() == before, "the object changed"
again()  # works again once memory is back
print(outcome)
"""


def run_limited(case, extra):
    r = subprocess.run([sys.executable, "-c", LIMITED, case, str(extra)], capture_output=True, text=True,
                       timeout=300)
    return r.returncode, r.stdout.strip(), r.stderr


# PyPy itself fails when its own allocations do under the limit, now with a
# message, now with a segmentation fault inside its signal check: there the
# preloaded cases below stand in.
pypy_fails_itself = pytest.mark.skipif(PYPY, reason="PyPy's own allocations fail under the limit")


@needs_rlimit
@pypy_fails_itself
@pytest.mark.parametrize("extra", range(0, 72, 6))
def test_the_pool_starts_on_what_the_address_space_allows(extra):
    # Starting the pool takes a stack per thread: somewhere in this range the
    # address space ran out while oneTBB's workers started one another, which
    # raised PanicException on the calling thread or aborted on a worker.
    code, out, err = run_limited("pool", extra)
    assert code == 0 and out in ("ok", "MemoryError"), err


@needs_rlimit
@pypy_fails_itself
@pytest.mark.parametrize("case", ["bm25", "metadata", "batch"])
@pytest.mark.parametrize("extra", [10, 20, 40])
def test_reading_a_long_list_under_an_address_space_limit(case, extra):
    # std::bad_alloc in the per-item callback of a noexcept reader ended in
    # std::terminate.
    code, out, err = run_limited(case, extra)
    assert code == 0 and out in ("ok", "MemoryError"), err


# ---- a thread's first use of the C++ runtime ----

# The C library allocates a loaded library's thread-local block at a thread's
# first use of it, and ends the process ("cannot allocate memory for
# thread-local data") when it cannot; it records a thread-local object's
# destructor at its first use, and ends the process when it cannot either.
# Each case makes a thread meet the module for the first time once the
# address space is full, and leaves the thread no arena of malloc's own
# (which would reserve 64 MB): a pool thread, started by a call whose own
# memory is already settled, with room for its stack and nothing more; a
# thread of the caller's that fills the address space, then calls; and one
# that calls once first, then fills it and asks for the best match of a
# query, whose words the segmenter finds before anything else is allocated.
FIRST_TOUCH = r"""
import ctypes, mmap, os, resource, sys, threading
import _sorvane as m

case = sys.argv[1]
libc = ctypes.CDLL(None)
soft, hard = resource.getrlimit(resource.RLIMIT_AS)


def vm_size():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))


def limit(extra):
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + extra, hard))


def outcome(call):
    try:
        call()
        return "ok"
    except MemoryError:
        return "MemoryError"


def fill(held):
    # Maps what the limit leaves of the address space, to the last page.
    size = 1 << 26
    for i in range(len(held)):
        while size >= mmap.PAGESIZE:
            try:
                held[i] = mmap.mmap(-1, size)
                break
            except (OSError, MemoryError):
                size //= 2


def default_stack(size):
    attr = ctypes.create_string_buffer(256)  # a pthread_attr_t, with room to spare
    assert libc.pthread_attr_init(attr) == 0
    assert libc.pthread_attr_setstacksize(attr, ctypes.c_size_t(size)) == 0
    assert libc.pthread_setattr_default_np(attr) == 0
    libc.pthread_attr_destroy(attr)


DOCS = ["doc %d apple" % i for i in range(200)]
W = ["abcdefgh%d" % i for i in range(3000)]
if case == "pool":
    call = lambda: m.cdist(W[:100], W, "ratio", None)
    # Memory the call frees stays with malloc for the next call, and no pool
    # thread can start (its stack would not fit) while the call settles it.
    libc.mallopt(-3, 32 << 20)  # M_MMAP_THRESHOLD
    libc.mallopt(-1, 1 << 30)   # M_TRIM_THRESHOLD
    default_stack(1 << 40)
    limit(512 << 20)
    expected = call()
    call()
    call()
    assert len(os.listdir("/proc/self/task")) == 1
    default_stack(1 << 20)
    base = vm_size()
    limit((1 << 20) + mmap.PAGESIZE)  # one pool thread's stack and guard page
    got = outcome(call)
    # The thread's stack is mapped: it started under the limit (a thread that
    # ended keeps its stack in the C library's cache).
    started = vm_size() >= base + (1 << 20)
else:
    threading.stack_size(1 << 20)
    index = m.BM25Index(DOCS, normalize=True)  # also loads ICU's shared data, once per process
    result = []

    def run():
        if case == "segmenter":
            m.levenshtein_distance("abc", "abd", processor=None)  # a first call, through the barrier
            call = lambda: index.get_top_n("apple", 1)
        else:
            call = lambda: m.BM25Index(DOCS)
        held = [None] * 64
        fill(held)
        result.append(outcome(call))
        del held

    limit(8 << 20)
    t = threading.Thread(target=run)
    t.start()
    t.join()
    got, started = result[0], True
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
assert started, "no thread started under the limit"
if case == "pool":
    assert call() == expected  # with the thread that could not start then
print(got)
"""


FIRST_TOUCH_CASES = ["pool", "thread", "segmenter"]


def run_first_touch(case):
    env = dict(os.environ, SORVANE_NUM_THREADS="2")
    r = subprocess.run([sys.executable, "-c", FIRST_TOUCH, case], env=env, capture_output=True, text=True,
                       timeout=300)
    return r.returncode, r.stdout.strip(), r.stderr


@needs_rlimit
@pypy_fails_itself
@pytest.mark.parametrize("case", FIRST_TOUCH_CASES)
def test_a_thread_meets_the_module_once_memory_has_run_out(case):
    # The C++ runtime's thread-local block (used by every throw and catch)
    # was taken at a pool thread's start and at a thread's first call, and
    # the segmenter kept its iterator in a thread-local object with a
    # destructor: each ended the process when it met memory that had run out.
    code, out, err = run_first_touch(case)
    assert code == 0 and out in ("ok", "MemoryError"), err


def test_the_module_leaves_no_thread_local_storage_for_later():
    # The module's thread-local variables sit in static TLS and none has a
    # destructor: one in the dynamic model would be allocated at a thread's
    # first use of it, and a destructor recorded then (as the segmenter's
    # iterator was), and glibc ends the process when either fails.
    readelf = shutil.which("readelf")
    if readelf is None or not m.__file__.endswith(".so"):
        pytest.skip("needs readelf and an ELF module")
    relocations = subprocess.run([readelf, "-rW", m.__file__], capture_output=True, text=True, check=True).stdout
    symbols = subprocess.run([readelf, "--dyn-syms", "-W", m.__file__], capture_output=True, text=True,
                             check=True).stdout
    assert "DTPMOD" not in relocations and "TLSDESC" not in relocations
    assert "__cxa_thread_atexit" not in symbols and "__tls_get_addr" not in symbols


# ---- failures on request ----

FAILING = r"""
import ctypes, os, pickle, signal, sys
import _sorvane as m

lib = ctypes.CDLL(None)
fail_from, allocations = lib.sv_fail_from, lib.sv_allocations
fail_from.argtypes = [ctypes.c_long, ctypes.c_int]
allocations.restype = ctypes.c_long
fail_threads_from = lib.sv_fail_threads_from
fail_threads_from.argtypes = [ctypes.c_long]

W = ["w%d %s" % (i, "abcdefgh"[i % 8] * (i % 5)) for i in range(2000)]
DOCS = [" ".join(W[(i * 7 + k) % 2000] for k in range(4)) for i in range(2000)]
EMB = [[float(i % 5), float(i % 3), 1.0] for i in range(len(DOCS))]
META = ['{"k": %d, "t": ["x", %d]}' % (i % 7, i % 3) for i in range(len(DOCS))]
FILTER = '["comparison", "k", ">=", 3]'
hybrid = m.HybridSearchIndex(DOCS, EMB)
hybrid.set_metadata_json(META)
bare = m.HybridSearchIndex(DOCS[:50])
bm25 = m.BM25Index(DOCS)
tree = m.BKTree()
tree.dedupe(W[:300], 1)
joiner = m.MultiJoiner()
joiner.add_array("a", W[:200], None, EMB[:200])
joiner.add_array("b", W[200:400], None, EMB[200:400])

# name: (call, the state the call must leave as it was when it fails)
CASES = {
    "BM25Index": (lambda: m.BM25Index(DOCS), None),
    "BM25T": (lambda: m.BM25T(DOCS[:500]), None),
    "HybridSearchIndex": (lambda: m.HybridSearchIndex(DOCS, EMB), None),
    "set_metadata_json": (lambda: hybrid.set_metadata_json(META[::-1]), lambda: hybrid.evaluate_filter_mask(FILTER)),
    "set_metadata_json first": (lambda: bare.set_metadata_json(META[:50]), lambda: bare.has_metadata),
    "get_batch_scores": (lambda: bm25.get_batch_scores(W[:40]), None),
    "search": (lambda: hybrid.search_filtered_sorted(W[1], [1.0, 0.0, 0.5], n=20, filter_json=FILTER), None),
    "cdist": (lambda: m.cdist(W[:40], W, "wratio", None), None),
    "extract": (lambda: m.extract(W[3], W, "token_set_ratio", None, limit=None), None),
    "BKTree.dedupe": (lambda: tree.dedupe(W, 2), lambda: tree.all_values()),
    "BKTree.__setstate__": (lambda: tree.__setstate__(W[:500]), lambda: tree.all_values()),
    "add_array": (lambda: joiner.add_array("c", W, [{i % 9: 1.0} for i in range(len(W))]),
                  lambda: joiner.num_arrays),
    "join_pair": (lambda: joiner.join_pair("a", "b", n=2), None),
    "pickle": (lambda: pickle.loads(pickle.dumps(hybrid)), None),
    # errors whose message is built as memory runs out
    "bad scorer name": (lambda: m.cdist(W[:2], W[:2], "no such scorer", None), None),
    "bad record": (lambda: m.Editops([1, 2], 1, 1), None),
    "bad tuple": (lambda: m.Opcodes([("equal", 0, 1, 0, 1, 9)], 1, 1), None),
    "bad index": (lambda: bm25.get_document_vector(10**6), None),
}


def outcome(call):
    try:
        call()
        return "ok"
    except MemoryError:
        return "MemoryError"
    except BaseException as e:
        return type(e).__name__


failures = []
if sys.argv[1] == "threads":
    # The pool is made anew in each child (the parent's is stopped before
    # the fork), and the k-th thread it starts fails to start, then every
    # later one. Thread 1 is the first the pool starts.
    expected = m.cdist(W[:40], W, "wratio", None)
    expected_extract = m.extract(W[3], W, "ratio", None, limit=None)
    for k in (1, 2, 3, 5):
        pid = os.fork()
        if pid == 0:
            signal.alarm(60)
            fail_threads_from(k)
            ok = m.cdist(W[:40], W, "wratio", None) == expected
            ok = ok and m.extract(W[3], W, "ratio", None, limit=None) == expected_extract
            fail_threads_from(0)
            ok = ok and m.cdist(W[:40], W, "wratio", None) == expected  # the missing threads start now
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        if status != 0:
            failures.append(("threads", k, status))
    sys.argv[1:] = []
for name in sys.argv[1:]:
    call, state = CASES[name]
    before = state() if state else None
    # The call's outcome and its number of allocations, counted in a child:
    # the call may change the object, which every trial must find as it is.
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        signal.alarm(60)
        fail_from(1 << 60, 0)
        got = outcome(call)
        os.write(w, ("%s %d" % (got, allocations())).encode())
        os._exit(0)
    os.close(w)
    with os.fdopen(r) as f:
        expected, n = f.read().split()
    os.waitpid(pid, 0)
    n = int(n)
    # The first allocations (where a list is read) one by one, then points
    # spread over the call, where from then on every allocation fails too.
    trials = [(k, 0) for k in range(1, min(n, 4) + 1)]
    trials += [(k, 1) for k in sorted(set(1 + (n - 1) * i // 6 for i in range(7)))]
    for k, every in trials:
        pid = os.fork()
        if pid == 0:
            signal.alarm(60)
            fail_from(k, every)
            got = outcome(call)
            fail_from(0, 0)
            # A call that fails leaves the object as it was.
            ok = got == expected or (got == "MemoryError" and (state is None or state() == before))
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        if status != 0:
            failures.append((name, k, every, status))
print(failures)
"""

CASE_NAMES = ["BM25Index", "BM25T", "HybridSearchIndex", "set_metadata_json", "set_metadata_json first",
              "get_batch_scores", "search", "cdist", "extract", "BKTree.dedupe", "BKTree.__setstate__", "add_array",
              "join_pair", "pickle", "bad scorer name", "bad record", "bad tuple", "bad index"]


@pytest.fixture(scope="module")
def fail_on_demand(tmp_path_factory):
    if UNDER_ASAN:
        pytest.skip("the sanitizer replaces operator new itself")
    if not hasattr(os, "fork") or shutil.which("g++") is None:
        pytest.skip("needs fork and g++")
    lib = str(tmp_path_factory.mktemp("fail_on_demand") / "libfail_on_demand.so")
    subprocess.run(["g++", "-O1", "-shared", "-fPIC", "-o", lib, os.path.join(HERE, "fail_on_demand.cpp"), "-ldl"],
                   check=True)
    return lib


def run_failing(lib, names):
    env = dict(os.environ, LD_PRELOAD=lib)
    r = subprocess.run([sys.executable, "-c", FAILING, *names], env=env, capture_output=True, text=True,
                       timeout=600)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip(), r.stderr[-3000:]


@pytest.mark.parametrize("names", [CASE_NAMES[i:i + 6] for i in range(0, len(CASE_NAMES), 6)],
                         ids=lambda names: names[0])
def test_every_allocation_of_a_call_may_fail(fail_on_demand, names):
    out, err = run_failing(fail_on_demand, names)
    # (case, k-th allocation, each one after it too, wait status)
    assert out == "[]", err


STARVING = r"""
import ctypes, os, signal
import _sorvane as m

starve_new_threads = ctypes.CDLL(None).sv_starve_new_threads
starve_new_threads.argtypes = [ctypes.c_int]
W = ["w%d %s" % (i, "abcdefgh"[i % 8] * (i % 5)) for i in range(2000)]
expected = m.cdist(W[:40], W, "wratio", None)
# The pool is made anew in the child, on threads that cannot allocate: each
# ends alone and the calls run on the calling thread; once threads can
# allocate again, a call starts them.
pid = os.fork()
if pid == 0:
    signal.alarm(60)
    starve_new_threads(1)
    ok = all(m.cdist(W[:40], W, "wratio", None) == expected for _ in range(3))
    starve_new_threads(0)
    ok = ok and m.cdist(W[:40], W, "wratio", None) == expected
    os._exit(0 if ok else 1)
_, status = os.waitpid(pid, 0)
print(status)
"""


def test_a_pool_thread_that_cannot_allocate_ends_alone(tmp_path):
    # A pool thread took the C++ runtime's thread-local block as it started,
    # and the C library, which allocates that block then, ended the process
    # when it could not ("cannot allocate memory for thread-local data").
    if UNDER_ASAN:
        pytest.skip("the sanitizer replaces malloc itself")
    if not hasattr(os, "fork") or shutil.which("gcc") is None:
        pytest.skip("needs fork and gcc")
    lib = str(tmp_path / "libstarve_new_threads.so")
    subprocess.run(["gcc", "-O1", "-shared", "-fPIC", "-o", lib, os.path.join(HERE, "starve_new_threads.c"), "-ldl"],
                   check=True)
    r = subprocess.run([sys.executable, "-c", STARVING], env=dict(os.environ, LD_PRELOAD=lib), capture_output=True,
                       text=True, timeout=300)
    assert r.returncode == 0 and r.stdout.strip() == "0", r.stderr


def test_the_pool_runs_on_the_threads_that_started(fail_on_demand):
    # oneTBB's workers started one another: a thread that could not start
    # raised PanicException on the calling thread or aborted on a worker.
    out, err = run_failing(fail_on_demand, ["threads"])
    assert out == "[]", err
