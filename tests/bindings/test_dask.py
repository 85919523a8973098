"""ozmi.dask on a local cluster of two worker processes: the same records as
a single-process run, one engine per worker, bags, failing inputs, and the
ozmi command connected to the cluster's scheduler."""
from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("distributed")

import _ozmi_core  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402

import ozmi.batch  # noqa: E402
import ozmi.dask  # noqa: E402
from bindings.support import HEIGHT, WIDTH, write_png  # noqa: E402


def bars(i: int) -> list[tuple[int, int, int, int]]:
    """Page i: up to three bars whose places and lengths vary with i."""
    found = []
    for line in range(i % 4):
        x0 = 4 + 3 * ((i + line) % 7)
        found.append((x0, 6 + 18 * line, min(WIDTH - 4, x0 + 30 + 9 * ((i * 3 + line) % 8)), 14 + 18 * line))
    return [bar for bar in found if bar[3] < HEIGHT]


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as connected:
        yield connected


def test_twenty_pages_on_two_workers_as_in_one_process(client: Client, engine_weights: Path, tmp_path: Path) -> None:
    pages = [str(write_png(tmp_path / f"page-{i:02d}.png", bars(i))) for i in range(20)]
    engine = _ozmi_core.OcrEngine(str(engine_weights))
    alone = [ozmi.batch.read_record(engine, page, "en") for page in pages]
    assert {len(record["regions"]) for record in alone} == {0, 1, 2, 3}

    on_cluster = list(ozmi.dask.read_many(client, pages, lang="en", weights=engine_weights))
    assert on_cluster == alone
    unordered = list(ozmi.dask.read_many(client, pages, lang="en", weights=engine_weights, ordered=False))
    assert sorted(unordered, key=lambda r: r["input"]) == alone

    # Both workers took part, each with the one engine its plugin made.
    engines = client.run(lambda dask_worker: id(dask_worker.plugins[ozmi.dask.PLUGIN_NAME].engine))
    assert len(engines) == 2 and all(engines.values())
    who = client.run(lambda dask_worker: len(dask_worker.data) + dask_worker.state.executed_count)
    assert all(count > 0 for count in who.values())


def test_bag_and_failing_inputs(client: Client, engine_weights: Path, tmp_path: Path) -> None:
    import dask.bag

    good = str(write_png(tmp_path / "good.png", bars(1)))
    missing = str(tmp_path / "missing.png")
    ozmi.dask.register(client, engine_weights)
    got = ozmi.dask.read_bag(dask.bag.from_sequence([good, missing], npartitions=2), "en").compute()
    engine = _ozmi_core.OcrEngine(os.fsencode(engine_weights))
    assert got == [ozmi.batch.read_record(engine, good, "en"), {"input": missing,
                                                               "error": f"image not found: {missing}"}]


def test_command_on_the_scheduler(client: Client, engine_weights: Path, tmp_path: Path) -> None:
    pages = [str(write_png(tmp_path / f"page-{i}.png", bars(i))) for i in range(4)]
    out = tmp_path / "out.jsonl"
    done = subprocess.run([sys.executable, "-m", "ozmi", *pages, "--lang", "en", "--weights", str(engine_weights),
                           "--scheduler", client.scheduler.address, "--ordered", "-o", str(out)],
                          capture_output=True, encoding="utf-8", timeout=300)
    assert (done.returncode, done.stderr) == (0, "")
    engine = _ozmi_core.OcrEngine(str(engine_weights))
    assert [json.loads(line) for line in out.read_text().splitlines()] == \
        [ozmi.batch.read_record(engine, page, "en") for page in pages]
