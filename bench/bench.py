#!/usr/bin/env python3
"""Time `_sorvane` beside its peers on the same data, in one run.

    python bench/bench.py --interp .venv/bin/python --interp .venv-pypy/bin/python

prints a markdown table (time per item, median of repeated runs after a
warm-up) and writes it with every measurement to bench/results/.

How a figure is made (a "row" = one task, one data set, one interpreter; a
"cell" = one adapter in a row):
  * every row runs in a fresh process of its interpreter; if it crashes or
    hangs, its cells run again one process each, so a crash costs one cell;
  * each adapter's answers on the first items of the data set are compared
    with the plain-Python reference (computed once, cached under
    bench/data/generated/ref/); a wrong answer is reported, never timed;
  * the number of items timed is chosen per cell so that one pass lasts
    about --budget seconds (at most the data set's size); after a warm-up
    the passes of all cells of the row are interleaved, --repeats rounds, and
    each cell keeps its median, so that a change of load on a busy machine
    touches every column alike; the garbage collector is off meanwhile;
  * an adapter whose first call alone exceeds --budget is timed on that one
    call and marked "~"; one whose first call exceeds --max-call is given up
    (the pure-Python floors on 5,000-character texts).

Subcommands used by the driver itself: `refs` builds the reference cache,
`row` measures one row and prints JSON.
"""

import argparse
import datetime
import gc
import hashlib
import json
import os
import platform
import signal
import subprocess
import sys
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import tasks as T  # noqa: E402

GEN = os.path.join(HERE, "data", "generated")
REF_DIR = os.path.join(GEN, "ref")
RESULTS = os.path.join(HERE, "results")
README_BEGIN = "<!-- bench-table:begin -->"
README_END = "<!-- bench-table:end -->"


# -- data ---------------------------------------------------------------------

def load(data):
    path = os.path.join(GEN, data.path)
    if not os.path.exists(path):
        sys.exit(f"missing {path}: run bench/data/make_data.py first")
    items = []
    wanted = data.distinct or data.timed
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            item = fields[data.column] if data.column is not None else tuple(fields)
            if data.keep is not None and not data.keep(item):
                continue
            if data.derive is not None:
                item = data.derive(item)
            items.append(item)
            if len(items) == wanted:
                break
    if data.distinct and items:
        # The same objects again: a repeated item is the very same string.
        items = (items * -(-data.timed // len(items)))[:data.timed]
    return items


def data_digest(data):
    try:
        with open(os.path.join(GEN, "manifest.json")) as f:
            return json.load(f)["files"][data.path]
    except (OSError, KeyError, ValueError):
        return None


def reference_digest():
    with open(T.ref.__file__, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def ref_path(task, data):
    return os.path.join(REF_DIR, f"{task.name}.{data.name}.json")


def ref_key(task, data):
    return {"data": data_digest(data), "reference": reference_digest(),
            "check": data.check}


def read_refs(task, data):
    try:
        with open(ref_path(task, data)) as f:
            cached = json.load(f)
    except (OSError, ValueError):
        return None
    return cached["values"] if cached.get("key") == ref_key(task, data) else None


def build_refs(task_names, data_names):
    """Compute the reference answers for the check prefix of every data set
    (run under PyPy by the driver: the plain dynamic programmes are slow)."""
    os.makedirs(REF_DIR, exist_ok=True)
    for task in select_tasks(task_names):
        for dname in task.data:
            if data_names and dname not in data_names:
                continue
            data = T.DATA[dname]
            if read_refs(task, data) is not None:
                continue
            t0 = time.perf_counter()
            items = load(data)[:data.check]
            f = task.reference
            values = ([f(*it) for it in items] if task.arity == 2
                      else [f(it) for it in items])
            with open(ref_path(task, data), "w") as out:
                json.dump({"key": ref_key(task, data), "values": values}, out)
            print(f"  reference {task.name} / {dname}: {len(values)} answers "
                  f"in {time.perf_counter() - t0:.1f} s", file=sys.stderr)


# -- one row ------------------------------------------------------------------

def _fresh(s):
    return s.encode("utf-8").decode("utf-8")


def make_pass(fn, items, arity, fresh=False):
    """A timed pass over items[:n]: the loop a user would write. With
    `fresh`, each pass gets new str objects, made before its clock starts."""
    if arity == 2:
        def run(n):
            sub = items[:n] if n < len(items) else items
            if fresh:
                sub = [(_fresh(a), _fresh(b)) for a, b in sub]
            t = time.perf_counter()
            for a, b in sub:
                fn(a, b)
            return time.perf_counter() - t
    else:
        def run(n):
            sub = items[:n] if n < len(items) else items
            t = time.perf_counter()
            for a in sub:
                fn(a)
            return time.perf_counter() - t
    return run


def same(x, y, tolerance):
    if isinstance(y, list) and not isinstance(x, (list, str, bytes)):
        x = list(x)     # a record with sequence behaviour, against its fields
    if isinstance(x, float) or isinstance(y, float):
        return (isinstance(x, (int, float)) and isinstance(y, (int, float))
                and abs(x - y) <= tolerance)
    return x == y


class _TooSlow(Exception):
    pass


def _on_alarm(signum, frame):
    raise _TooSlow()


def first_call(call, item, max_call):
    """Time one call, giving up after max_call seconds. The alarm interrupts
    pure-Python code, which is all that can be that slow here."""
    armed = hasattr(signal, "setitimer")
    if armed:
        signal.signal(signal.SIGALRM, _on_alarm)
        signal.setitimer(signal.ITIMER_REAL, max_call)
    try:
        t = time.perf_counter()
        got = call(item)
        return got, time.perf_counter() - t
    finally:
        if armed:
            signal.setitimer(signal.ITIMER_REAL, 0)


def prepare(task, data, column, items, refs, budget, max_call):
    """Build one adapter, check its answers and size its pass. Returns
    (result, pass, n): a finished result (n/a, wrong, slow, error, a single
    slow call) with pass None, or a started result with the pass to time."""
    res = {"task": task.name, "data": data.name, "column": column}
    factory = task.adapters().get(column)
    if factory is None:
        return dict(res, status="none"), None, 0
    if data.peers is not None and column in T.EXTERNAL and column not in data.peers:
        return dict(res, status="n/a", note=f"{column} takes no {data.noun}"), None, 0
    try:
        fn = factory()
    except T.Unavailable as e:
        return dict(res, status="n/a", note=str(e)), None, 0
    if column == "jellyfish":
        res["impl"] = T.jellyfish_impl()
    # The floor computes nothing to check.
    check = column != T.FLOOR and column not in task.unchecked
    call = (lambda it: fn(*it)) if task.arity == 2 else fn
    answer = task.answers.get(column)
    checked_call = call if answer is None else (lambda it: answer(call(it)))

    def wrong(i, got):
        return dict(res, status="wrong",
                    note=f"{column} on item {i} {items[i]!r:.80} gave {got!r}, "
                         f"expected {refs[i]!r}"), None, 0

    try:
        # The first call alone: its answer is checked, its time decides how
        # many items a pass can afford.
        try:
            got, t1 = first_call(call, items[0], max_call)
            if answer is not None:
                got = answer(got)
        except _TooSlow:
            return dict(res, status="slow", max_call=max_call), None, 0
        if check and not same(got, refs[0], task.tolerance):
            return wrong(0, got)
        if t1 > budget:
            return dict(res, status="ok", approx=True, n=1, checked=1,
                        per_item=t1, runs=[t1]), None, 0

        run = make_pass(fn, items, task.arity, data.fresh)
        per, n = t1, 1
        while True:
            n = min(len(items), max(n * 2, int(0.25 * budget / max(per, 1e-9))))
            t = run(n)
            per = t / n
            if t >= 0.1 * budget or n == len(items):
                break
        n = min(len(items), max(1, int(budget / max(per, 1e-9))))

        k = min(n, len(refs)) if check else 0
        for i in range(1, k):
            got = checked_call(items[i])
            if not same(got, refs[i], task.tolerance):
                return wrong(i, got)
    except Exception as e:   # a peer that raises on our data is a finding
        return dict(res, status="error", note=f"{column}: {type(e).__name__}: {e}"), None, 0
    return dict(res, checked=k), run, n


def measure_row(task, data, columns, budget, repeats, max_call):
    """Measure the columns of one table row in one process. The timed passes
    of the columns are interleaved, round after round, so that a change in
    the machine's load while the row runs touches every column alike and the
    ratios between them hold on a busy machine."""
    items = load(data)
    refs = read_refs(task, data)
    if refs is None:
        return [{"task": task.name, "data": data.name, "column": c,
                 "status": "error", "note": "no reference answers cached"}
                for c in columns]
    out = {}
    live = []
    gc.disable()
    try:
        for column in columns:
            res, run, n = prepare(task, data, column, items, refs, budget, max_call)
            out[column] = res
            if run is not None:
                live.append((column, run, n))
        warm = 2 if platform.python_implementation() == "PyPy" else 1
        for _ in range(warm):
            for column, run, n in live:
                run(n)
        runs = {column: [] for column, _, _ in live}
        for r in range(repeats):
            # Rotate the order so that no column always follows the same one.
            k = r % len(live) if live else 0
            for column, run, n in live[k:] + live[:k]:
                runs[column].append(run(n) / n)
    finally:
        gc.enable()
    for column, _, n in live:
        rs = sorted(runs[column])
        m = len(rs)
        median = rs[m // 2] if m % 2 else (rs[m // 2 - 1] + rs[m // 2]) / 2
        out[column].update(status="ok", approx=False, n=n, per_item=median,
                           runs=rs)
    return [out[c] for c in columns]


# -- driver -------------------------------------------------------------------

def select_tasks(names):
    if not names:
        return list(T.TASKS)
    unknown = [n for n in names if n not in T.TASKS_BY_NAME]
    if unknown:
        sys.exit(f"unknown task(s): {', '.join(unknown)}; "
                 f"known: {', '.join(T.TASKS_BY_NAME)}")
    return [T.TASKS_BY_NAME[n] for n in names]


def interp_label(python):
    out = subprocess.run(
        [python, "-c", "import platform, sys; print(platform.python_implementation(), "
                       "'%d.%d' % sys.version_info[:2])"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return out.stdout.strip() or os.path.basename(python)


def run_worker(python, task, dname, columns, args):
    cmd = [python, os.path.abspath(__file__), "row", task.name, dname, *columns,
           "--budget", str(args.budget), "--repeats", str(args.repeats),
           "--max-call", str(args.max_call)]
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, timeout=args.timeout)
    except subprocess.TimeoutExpired:
        return None, {"status": "timeout", "note": f"over {args.timeout:.0f} s"}
    if p.returncode != 0:
        tail = (p.stderr.strip().splitlines() or ["no message"])[-1]
        return None, {"status": "crash", "note": f"exit {p.returncode}: {tail}"}
    try:
        return json.loads(p.stdout.strip().splitlines()[-1]), None
    except (ValueError, IndexError):
        return None, {"status": "error", "note": "no result printed"}


def run_row(python, task, dname, columns, args):
    """All columns in one process; if that process dies or hangs, each
    column again on its own, so that a crash costs only its own cell."""
    cells, failure = run_worker(python, task, dname, columns, args)
    if cells is not None:
        return dict(zip(columns, cells))
    if len(columns) == 1:
        return {columns[0]: failure}
    out = {}
    for column in columns:
        cells, failure = run_worker(python, task, dname, [column], args)
        out[column] = cells[0] if cells is not None else failure
    return out


def fmt_time(s):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        if s >= scale or unit == "ns":
            v = s / scale
            return f"{v:.3g} {unit}" if v < 100 else f"{v:.0f} {unit}"


def fmt_rate(per_item):
    r = 1.0 / per_item
    for unit, scale in (("G", 1e9), ("M", 1e6), ("k", 1e3), ("", 1.0)):
        if r >= scale:
            return f"{r / scale:.3g}{unit}/s"
    return f"{r:.2g}/s"


def render_cell(c, notes):
    st = c.get("status")
    if st == "none":
        return "—"
    if st == "slow":
        return f"> {fmt_time(c['max_call'])}"
    if st == "ok":
        s = fmt_time(c["per_item"])
        if c.get("approx"):
            s = "~" + s
        if c.get("column") == "jellyfish" and c.get("impl") == "Python":
            s += " (py)"
        return s
    note = c.get("note", "")
    if note:
        if note not in notes:
            notes.append(note)
        return f"{st} [{notes.index(note) + 1}]"
    return st


def render(results, meta, only_ours=False):
    """The markdown table and its legend. only_ours keeps the rows where
    `_sorvane` was timed and names the tasks still waiting for it."""
    columns = [T.OURS] + T.PEERS + [T.LOOP, T.FLOOR]
    head = ["task", "data", "interpreter"] + columns + ["ours, items/s", "best peer / ours"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    notes = []
    waiting = []
    for row in results:
        cells = row["cells"]
        if only_ours and cells[T.OURS].get("status") != "ok":
            if row["task"] not in waiting:
                waiting.append(row["task"])
            continue
        out = [f"`{row['task']}`", T.DATA[row["data"]].label, row["interp"]]
        out += [render_cell(cells[c], notes) for c in columns]
        ours = cells[T.OURS]
        ok_ours = ours.get("status") == "ok"
        out.append(fmt_rate(ours["per_item"]) if ok_ours else "n/a")
        # Our own road through the C API is a column, not a peer.
        rivals = [p for p in T.PEERS if p != T.NATIVE]
        peers = [(cells[p]["per_item"], cells[p].get("approx", False))
                 for p in rivals if cells[p].get("status") == "ok"]
        task = T.TASKS_BY_NAME[row["task"]]
        if not any(p in task.peers for p in rivals):
            out.append("—")
        elif ok_ours and peers:
            best, approx = min(peers)
            out.append(("~" if approx else "") + fmt_ratio(best / ours["per_item"]))
        elif ok_ours and any(cells[p].get("status") == "slow" for p in rivals):
            # Every peer that answers gave up on its first call: a lower bound.
            slow = min(cells[p]["max_call"] for p in rivals
                       if cells[p].get("status") == "slow")
            out.append("> " + fmt_ratio(slow / ours["per_item"]))
        else:
            out.append("n/a")
        lines.append("| " + " | ".join(out) + " |")
    text = "\n".join(lines) + "\n"
    checks = ", ".join(f"{d.check:,} {d.noun}" for d in T.DATA.values())
    text += (
        "\n- Time per item (one call on one pair; one word for Soundex), the "
        f"median of {meta['repeats']} passes after a warm-up. A pass times the "
        "first n items of the data set, n chosen so that it lasts about "
        f"{meta['budget']} s, at most the count in the data column.\n"
        "- Before timing, each adapter's answers on the first items were "
        f"compared with a plain-Python reference (the first {checks}; or the "
        "n timed if fewer); a wrong answer is reported instead of a time.\n"
        "- \"~\": one call, too slow to repeat; \"> t\": the first call was "
        "given up after t. \"(py)\": jellyfish's pure-Python fallback, which "
        "it uses under PyPy. \"—\": the peer has no such function.\n"
        "- \"Python loop\": the plain-Python reference itself. \"call "
        "floor\": the same loop calling a built-in that does nothing "
        "(`operator.is_not`, `operator.not_` for one argument): the cost of "
        "the loop and the call alone.\n"
        "- \"C-API road\": under PyPy, the same `_sorvane` function called "
        "through the interpreter's C-API emulation (its `__wrapped__`), the "
        "road every call took before the cffi road of two plain texts.\n"
        "- \"best peer / ours\": the time of the fastest of jellyfish, edlib "
        "and textdistance divided by that of `_sorvane`; above 1 means "
        "`_sorvane` is faster.\n")
    if notes:
        text += "\n" + "\n".join(f"[{i + 1}] {n}" for i, n in enumerate(notes)) + "\n"
    if waiting:
        text += ("\nNot in `_sorvane` yet, so not shown: "
                 + ", ".join(f"`{t}`" for t in waiting) + ".\n")
    return text


def fmt_ratio(r):
    return f"{r:,.0f}×" if r >= 100 else f"{r:.3g}×"


def machine_line(interps):
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        commit = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True).stdout.strip()
    except OSError:
        commit = ""
    try:
        dirty = subprocess.run(["git", "-C", HERE, "status", "--porcelain", "--",
                                os.path.join(HERE, "..", "src")],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True).stdout.strip()
    except OSError:
        dirty = ""
    if commit and dirty:
        commit += " with local changes"
    return (f"{datetime.date.today().isoformat()}, commit {commit or '?'}, "
            f"{cpu}, {os.cpu_count()} CPUs; " + ", ".join(interps))


def update_readme(path, block):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if README_BEGIN not in text or README_END not in text:
        print(f"{path} has no {README_BEGIN} ... {README_END} markers; "
              "left unchanged", file=sys.stderr)
        return
    pre, rest = text.split(README_BEGIN, 1)
    _, post = rest.split(README_END, 1)
    with open(path, "w", encoding="utf-8") as f:
        f.write(pre + README_BEGIN + "\n" + block + README_END + post)


def report(results, meta, readme):
    table = render(results, meta)
    header = f"Measured {meta['machine']}.\n\n"
    os.makedirs(RESULTS, exist_ok=True)
    with open(os.path.join(RESULTS, "latest.md"), "w", encoding="utf-8") as f:
        f.write(header + table)
    with open(os.path.join(RESULTS, "latest.json"), "w", encoding="utf-8") as f:
        json.dump({"meta": meta, "results": results}, f, indent=1)
    print(header + table)
    print(f"(benchmarks took {meta['seconds']} s; results in "
          f"{os.path.relpath(RESULTS)}/latest.md and latest.json)", file=sys.stderr)
    if readme:
        update_readme(readme, header + render(results, meta, only_ours=True))


def drive(args):
    if args.from_json:
        with open(args.from_json, encoding="utf-8") as f:
            saved = json.load(f)
        report(saved["results"], saved["meta"], args.readme)
        return
    interps = args.interp or [sys.executable]
    labels = [interp_label(p) for p in interps]
    tasks = select_tasks(args.tasks)
    t_start = time.perf_counter()

    # Reference answers: PyPy runs the plain dynamic programmes many times
    # faster, so prefer it when it is at hand.
    ref_python = args.ref_python
    if not ref_python:
        pypys = [p for p, l in zip(interps, labels) if l.startswith("PyPy")]
        ref_python = pypys[0] if pypys else interps[0]
    cmd = [ref_python, os.path.abspath(__file__), "refs"]
    if args.tasks:
        cmd += ["--tasks", *args.tasks]
    if args.data:
        cmd += ["--data", *args.data]
    if subprocess.run(cmd).returncode != 0:
        sys.exit("building the reference answers failed")

    results = []
    columns = [T.OURS] + T.PEERS + [T.LOOP, T.FLOOR]
    for task in tasks:
        for dname in task.data:
            if args.data and dname not in args.data:
                continue
            for python, label in zip(interps, labels):
                wanted = [c for c in columns if c not in T.PEERS or c in task.peers]
                cells = {c: {"status": "none"} for c in columns}
                cells.update(run_row(python, task, dname, wanted, args))
                shown = "  ".join(
                    f"{c}: {render_cell(dict(cells[c], note=''), [])}" for c in wanted)
                print(f"  {task.name} / {dname} / {label}: {shown}", file=sys.stderr)
                results.append({"task": task.name, "data": dname,
                                "interp": label, "cells": cells})

    meta = {"budget": args.budget, "repeats": args.repeats,
            "machine": machine_line(labels),
            "seconds": round(time.perf_counter() - t_start, 1)}
    report(results, meta, args.readme)


def main():
    warnings.simplefilter("ignore")   # jellyfish's deprecation chatter
    ap = argparse.ArgumentParser(description="Benchmarks of _sorvane beside its peers.")
    sub = ap.add_subparsers(dest="cmd")

    d = ap
    d.add_argument("--interp", action="append",
                   help="interpreter to measure under (repeatable; default: this one)")
    d.add_argument("--ref-python", help="interpreter that computes the references")
    d.add_argument("--tasks", nargs="+", help="only these tasks")
    d.add_argument("--data", nargs="+", help="only these data sets")
    d.add_argument("--budget", type=float, default=0.2,
                   help="seconds one timed pass should last (default 0.2)")
    d.add_argument("--repeats", type=int, default=5, help="timed passes (default 5)")
    d.add_argument("--max-call", type=float, default=5.0,
                   help="give up on an adapter whose first call takes longer (default 5 s)")
    d.add_argument("--timeout", type=float, default=180, help="seconds per row")
    d.add_argument("--readme", help="write the table between the markers of this file")
    d.add_argument("--from-json", help="measure nothing: report a saved latest.json again")

    r = sub.add_parser("refs")
    r.add_argument("--tasks", nargs="+")
    r.add_argument("--data", nargs="+")

    c = sub.add_parser("row")
    c.add_argument("task")
    c.add_argument("data")
    c.add_argument("columns", nargs="+")
    c.add_argument("--budget", type=float, default=0.2)
    c.add_argument("--repeats", type=int, default=5)
    c.add_argument("--max-call", type=float, default=5.0)

    args = ap.parse_args()
    if args.cmd == "refs":
        build_refs(args.tasks, args.data)
    elif args.cmd == "row":
        task = T.TASKS_BY_NAME[args.task]
        res = measure_row(task, T.DATA[args.data], args.columns,
                          args.budget, args.repeats, args.max_call)
        print(json.dumps(res))
    else:
        drive(args)


if __name__ == "__main__":
    main()
