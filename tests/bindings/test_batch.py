"""Many inputs at once (ozmi.batch): cores shared out to workers, inputs
expanded, records in and out of order, failing inputs and dying workers, and
the ozmi command's batch runs with their output file, resume and Ctrl-C."""
from __future__ import annotations

import fcntl
import io
import json
import multiprocessing
import os
import pty
import signal
import struct
import subprocess
import sys
import termios
import time
from pathlib import Path

import pytest

import ozmi
import ozmi.batch as batch
from bindings.support import LOWER_BAR, LOWER_BOX, UPPER_BAR, UPPER_BOX, write_png

UTF8 = {**os.environ, "PYTHONIOENCODING": "utf-8"}
OZMI = [sys.executable, "-m", "ozmi"]


def region(box: list[tuple[int, int]]) -> dict:
    # The test recogniser reads every English line as "AB", its characters at 0.5 and 1.0.
    return {"text": "AB", "confidence": 0.75, "box": [list(p) for p in box]}


@pytest.fixture
def pages(tmp_path: Path) -> dict[str, Path]:
    """Inputs with the records they must give in English."""
    folder = tmp_path / "pages"
    folder.mkdir()
    broken = folder / "broken.png"
    broken.write_bytes(b"not an image")
    return {
        "upper": write_png(folder / "upper.png", [UPPER_BAR]),
        "two": write_png(folder / "two.png", [LOWER_BAR, UPPER_BAR]),
        "blank": write_png(folder / "blank.png", []),
        "broken": broken,
        "missing": folder / "missing.png",
    }


def expected(pages: dict[str, Path]) -> dict[str, dict]:
    return {
        str(pages["upper"]): {"input": str(pages["upper"]), "regions": [region(UPPER_BOX)]},
        str(pages["two"]): {"input": str(pages["two"]), "regions": [region(UPPER_BOX), region(LOWER_BOX)]},
        str(pages["blank"]): {"input": str(pages["blank"]), "regions": []},
        str(pages["broken"]): {"input": str(pages["broken"]), "error": f"Cannot read image: {pages['broken']}"},
        str(pages["missing"]): {"input": str(pages["missing"]), "error": f"image not found: {pages['missing']}"},
    }


@pytest.mark.parametrize("cpus, workers, threads, groups", [
    ([0, 1, 2, 3], 4, None, [[0], [1], [2], [3]]),
    ([0, 1, 2, 3], 2, None, [[0, 1], [2, 3]]),
    ([0, 1, 2, 3, 4], 2, None, [[0, 1], [2, 3]]),  # an equal share; the odd core stays free
    ([0, 1], 4, None, [[0], [1], [0], [1]]),  # more workers than cores: they take turns
    ([4, 5, 6, 7], 1, None, [[4, 5, 6, 7]]),  # one worker: all the process's cores, as a plain call
    ([0, 1, 2, 3], 3, 2, [[0, 1], [2, 3], [0, 1]]),
    ([0, 1], 1, 8, [[0, 1]]),  # never more threads than cores
])
def test_core_groups(cpus: list[int], workers: int, threads: int | None, groups: list[list[int]]) -> None:
    assert batch.core_groups(cpus, workers, threads) == groups


@pytest.mark.parametrize("workers, threads", [(0, None), (2, 0)])
def test_core_groups_refuse_nothing(workers: int, threads: int | None) -> None:
    with pytest.raises(ValueError):
        batch.core_groups([0, 1], workers, threads)


@pytest.mark.parametrize("threads, inputs, workers", [
    (None, None, 8),  # one worker per CPU
    (2, None, 4),
    (3, None, 2),
    (16, None, 1),
    (None, 3, 3),  # no more workers than inputs
    (None, 0, 1),
])
def test_default_workers(monkeypatch: pytest.MonkeyPatch, threads: int | None, inputs: int | None,
                         workers: int) -> None:
    monkeypatch.setattr(batch, "usable_cpus", lambda: list(range(8)))
    assert batch.default_workers(threads, inputs) == workers


def test_expand_inputs(pages: dict[str, Path]) -> None:
    folder = pages["upper"].parent
    nested = folder / "sub"
    nested.mkdir()
    deep = write_png(nested / "deep.PNG", [])
    (nested / "notes.txt").write_text("not an image")
    top = sorted(str(p) for p in (pages["upper"], pages["two"], pages["blank"], pages["broken"]))
    assert batch.expand_inputs([str(folder)]) == sorted(top + [str(deep)])
    assert batch.expand_inputs([str(folder / "*.png")]) == top
    assert batch.expand_inputs([str(folder / "**" / "*.PNG")]) == [str(deep)]
    # Each input once, in the order given; a name that is nothing is kept to be reported.
    listing = io.StringIO(f"{pages['two']}\n\n{pages['upper']}\r\n{pages['missing']}\n")
    assert batch.expand_inputs([str(pages["upper"])], listing) == \
        [str(pages["upper"]), str(pages["two"]), str(pages["missing"])]


@pytest.mark.parametrize("workers", [1, 3])
def test_read_many_in_input_order(engine_weights: Path, pages: dict[str, Path], workers: int) -> None:
    inputs = [pages[k] for k in ("broken", "upper", "missing", "two", "blank")] * 2
    records = list(ozmi.read_many(inputs, workers=workers, lang="en", weights=engine_weights))
    truth = expected(pages)
    assert records == [truth[str(p)] for p in inputs]


def test_read_many_as_completed(engine_weights: Path, pages: dict[str, Path]) -> None:
    inputs = [pages[k] for k in ("upper", "two", "blank", "broken")] * 3
    records = list(batch.read_many(inputs, workers=2, lang="en", weights=engine_weights, ordered=False))
    truth = expected(pages)
    key = lambda r: json.dumps(r, sort_keys=True)  # noqa: E731
    assert sorted(records, key=key) == sorted((truth[str(p)] for p in inputs), key=key)


def test_a_dying_worker_costs_one_input_and_the_run_goes_on(engine_weights: Path, pages: dict[str, Path]) -> None:
    inputs = [pages["upper"]] * 40
    records = batch.read_many(inputs, workers=1, lang="en", weights=engine_weights, ordered=False)
    seen = [next(records)]
    for child in multiprocessing.active_children():
        os.kill(child.pid, signal.SIGKILL)
    seen += list(records)
    assert len(seen) == len(inputs)
    died = [r for r in seen if "error" in r]
    assert len(died) <= 1  # none if it had already sent all it held
    assert all(r["error"] == "worker process died (signal 9) while reading this input" for r in died)
    assert all(r["regions"] == [region(UPPER_BOX)] for r in seen if "error" not in r)


def test_closing_early_stops_the_workers(engine_weights: Path, pages: dict[str, Path]) -> None:
    records = batch.read_many([pages["upper"]] * 20, workers=2, lang="en", weights=engine_weights)
    next(records)
    children = multiprocessing.active_children()
    assert len(children) == 2
    records.close()
    assert not any(child.is_alive() for child in children)


def test_nothing_to_read_starts_no_worker(engine_weights: Path) -> None:
    records = batch.read_many(iter([]), workers=4, lang="en", weights=engine_weights)
    assert list(records) == [] and multiprocessing.active_children() == []


def test_records_name_undecodable_files_and_read_back(engine_weights: Path, tmp_path: Path) -> None:
    name = os.fsdecode(str(tmp_path).encode() + b"/\xff.png")
    write_png(Path(name), [UPPER_BAR])
    record = next(batch.read_many([name], workers=1, lang="en", weights=engine_weights))
    line = batch.encode_record(record)
    line.decode("utf-8")  # valid UTF-8
    assert json.loads(line) == {"input": name, "regions": [region(UPPER_BOX)]}


# ------------------------------------------------------------- the command


def ozmi_run(*argv: object, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(OZMI + [str(a) for a in argv], capture_output=True, encoding="utf-8", env=UTF8,
                          timeout=300, **kwargs)


def read_jsonl(path: Path) -> list[dict]:
    data = path.read_bytes()
    assert data == b"" or data.endswith(b"\n"), "a line was left half-written"
    return [json.loads(line) for line in data.splitlines()]


def test_command_writes_one_record_per_input_and_says_if_any_failed(engine_weights: Path, pages: dict[str, Path],
                                                                    tmp_path: Path) -> None:
    out = tmp_path / "out.jsonl"
    done = ozmi_run(pages["upper"].parent, pages["missing"], "--lang", "en", "--weights", engine_weights,
                    "--workers", 2, "-o", out)
    assert done.returncode == 1
    assert done.stderr == "ozmi: 2 of 5 inputs failed\n"  # no progress bar: stderr is no terminal
    truth = expected(pages)
    assert sorted(read_jsonl(out), key=lambda r: r["input"]) == sorted(truth.values(), key=lambda r: r["input"])

    good = ozmi_run(pages["upper"], pages["two"], "--lang", "en", "--weights", engine_weights, "--ordered")
    assert (good.returncode, good.stderr) == (0, "")
    assert [json.loads(line) for line in good.stdout.splitlines()] == \
        [truth[str(pages["upper"])], truth[str(pages["two"])]]


@pytest.mark.parametrize("argv, message", [
    (["--resume"], "ozmi: error: --resume needs -o FILE\n"),
    (["--workers", "0"], "ozmi: error: --workers must be at least 1\n"),
    (["--workers", "2", "--annotate", "x.png"], "ozmi: error: --annotate PATH takes a single image; "
                                                "use --annotate without PATH for many\n"),
])
def test_command_line_mistakes(engine_weights: Path, pages: dict[str, Path], argv: list[str], message: str) -> None:
    done = ozmi_run(pages["upper"], "--weights", engine_weights, *argv)
    assert (done.returncode, done.stdout, done.stderr) == (2, "", message)


def test_resume_keeps_what_was_read_and_repairs_the_rest(engine_weights: Path, pages: dict[str, Path],
                                                         tmp_path: Path) -> None:
    truth = expected(pages)
    out = tmp_path / "out.jsonl"
    upper, two, blank = (str(pages[k]) for k in ("upper", "two", "blank"))
    # A run stopped hard: one record of a read input, one failure to retry,
    # and a line cut off in the middle.
    out.write_bytes(batch.encode_record(truth[upper])
                    + batch.encode_record({"input": two, "error": "Cannot read image: " + two})
                    + batch.encode_record(truth[blank])[:20])
    done = ozmi_run(upper, two, blank, "--lang", "en", "--weights", engine_weights, "-o", out, "--resume")
    assert (done.returncode, done.stderr) == (0, "")
    records = read_jsonl(out)
    assert records[0] == truth[upper]  # kept as it was, not read again
    assert sorted(records, key=lambda r: r["input"]) == sorted((truth[upper], truth[two], truth[blank]),
                                                               key=lambda r: r["input"])


def many_copies(page: Path, folder: Path, count: int) -> list[str]:
    folder.mkdir()
    names = []
    for i in range(count):
        name = folder / f"page-{i:04d}.png"
        os.link(page, name)
        names.append(str(name))
    return names


def wait_for_lines(path: Path, count: int, process: subprocess.Popen) -> None:
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and process.poll() is None:
        if path.exists() and path.read_bytes().count(b"\n") >= count:
            return
        time.sleep(0.005)
    raise AssertionError("the run ended or stalled before it was halfway")


def running_in_group(group: int) -> list[int]:
    """Processes of the process group that still run (not zombies, which only
    wait for an init that reaps them), after a moment to leave."""
    deadline = time.monotonic() + 10
    while True:
        found = []
        for entry in Path("/proc").iterdir():
            try:
                # "pid (name) state ppid pgrp ...": the name may hold spaces, so split after it.
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if int(fields[2]) == group and fields[0] != "Z":
                found.append(int(entry.name))
        if not found or time.monotonic() > deadline:
            return found
        time.sleep(0.1)


@pytest.mark.parametrize("stop", [signal.SIGKILL, signal.SIGINT])
def test_a_run_stopped_halfway_and_resumed_has_every_input_once(engine_weights: Path, pages: dict[str, Path],
                                                                tmp_path: Path, stop: signal.Signals) -> None:
    inputs = many_copies(pages["two"], tmp_path / "many", 400)
    out = tmp_path / "out.jsonl"
    argv = OZMI + [str(tmp_path / "many"), "--lang", "en", "--weights", str(engine_weights), "--workers", "2",
                   "-o", str(out)]
    # A session of its own, so that the signal goes to the whole group as a
    # terminal's Ctrl-C does, workers included; and SIGINT at its default in
    # the child, since a shell starts background jobs with it ignored and
    # Python keeps an ignored SIGINT ignored: the run would never see it.
    first = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, encoding="utf-8", env=UTF8,
                             start_new_session=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    wait_for_lines(out, 50, first)
    os.killpg(first.pid, stop)
    _, err = first.communicate(timeout=60)
    if stop == signal.SIGINT:
        assert (first.returncode, err) == (130, "ozmi: interrupted; run again with --resume to go on\n")
        assert running_in_group(first.pid) == []  # no worker left behind
    halfway = out.read_bytes()
    assert 50 <= halfway.count(b"\n") < len(inputs)

    second = subprocess.run(argv + ["--resume"], capture_output=True, encoding="utf-8", env=UTF8, timeout=300)
    assert (second.returncode, second.stderr) == (0, "")
    records = read_jsonl(out)
    assert sorted(r["input"] for r in records) == inputs
    assert all(r["regions"] == [region(UPPER_BOX), region(LOWER_BOX)] for r in records)


def test_progress_bar_on_a_terminal_only(engine_weights: Path, pages: dict[str, Path], tmp_path: Path) -> None:
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))  # 24 rows, 100 columns
    try:
        done = subprocess.run(OZMI + [str(pages["upper"]), str(pages["two"]), "--lang", "en", "--weights",
                                      str(engine_weights), "--workers", "1", "-o", str(tmp_path / "out.jsonl")],
                              stdout=subprocess.DEVNULL, stderr=terminal, env=UTF8, timeout=300)
        os.close(terminal)
        terminal = -1
        shown = b""
        while True:
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # the terminal's other end is closed and drained
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(controller)
        if terminal >= 0:
            os.close(terminal)
    assert done.returncode == 0
    assert b"2/2" in shown and b"page/s" in shown
