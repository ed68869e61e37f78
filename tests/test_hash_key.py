"""The key of the tables that hold callers' keys: SORVANE_HASH_SEED, and
results that do not depend on the key."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).parent


def run(code_or_file, seed, *args):
    env = dict(os.environ)
    env.pop("SORVANE_HASH_SEED", None)
    if seed is not None:
        env["SORVANE_HASH_SEED"] = seed
    cmd = [sys.executable, "-W", "always"]
    cmd += [str(code_or_file)] if isinstance(code_or_file, Path) else ["-c", code_or_file]
    return subprocess.run(cmd + list(args), env=env, capture_output=True, text=True, check=True, cwd=HERE)


def test_results_do_not_depend_on_the_key():
    # Two fixed keys and a random one; any order that came from walking a
    # hashed table would differ between them.
    outputs = [run(HERE / "hash_key_workload.py", seed).stdout for seed in ("1", "2", None)]
    assert outputs[0]
    assert outputs[0] == outputs[1] == outputs[2]


@pytest.mark.parametrize("seed, warns", [
    ("0", False), ("18446744073709551615", False), (" 42\t", False), ("42 ", False),
    ("", True), ("-1", True), ("18446744073709551616", True), ("0x10", True), ("random", True), ("4 2", True),
])
def test_seed_values(seed, warns):
    err = run("import _sorvane", seed).stderr
    expected = (f"RuntimeWarning: SORVANE_HASH_SEED={seed!r} is not a whole number from 0 to "
                "18446744073709551615; the hash key is random")
    assert (expected in err) == warns, err
    assert err.count("RuntimeWarning") == int(warns)


def test_windows_that_share_a_rolling_hash_are_told_apart():
    # Under seed 1 the base B of the n-gram windows' rolling hash modulo
    # 2^61 - 1 gives [0, 1, B*B - B] the hash of [1, 0, 0]: only comparing
    # the elements tells the two windows apart.
    code = "import _sorvane as m; print(m.jaccard([0, 1, 884168830048166307], [1, 0, 0], n=3))"
    assert run(code, "1").stdout == "0.0\n"
