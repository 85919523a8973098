"""The same records as ozmi.batch, read on a Dask cluster.

Each worker builds one engine, once, when the plugin reaches it (not once per
task), and reads the inputs it is given with it. The paths must be readable on
the workers (a shared file system, or the same files on every machine).

    from distributed import Client
    import ozmi.dask

    client = Client("tcp://scheduler:8786")
    for record in ozmi.dask.read_many(client, paths, lang="en"):
        ...

    bag = ozmi.dask.read_bag(dask.bag.from_sequence(paths), lang="vi")   # after ozmi.dask.register(client)

Dask and distributed come with the extra: pip install "ozmi[dask]".
"""
from __future__ import annotations

import os
from typing import Any, Iterable, Iterator, List, Optional

import distributed
from distributed.diagnostics.plugin import WorkerPlugin

from ozmi.batch import PathLike, Record, input_name, read_record

PLUGIN_NAME = "ozmi-engine"

# distributed's functions are only partly annotated; they are used as untyped.
_dask: Any = distributed


class EnginePlugin(WorkerPlugin):
    """Gives every worker one engine over `weights` (a folder on the workers;
    default: the weights bundled with the workers' ozmi)."""

    def __init__(self, weights: Optional[PathLike] = None):
        self.weights = None if weights is None else os.fsdecode(os.fspath(weights))
        self.engine: Any = None

    def setup(self, worker: Any) -> None:
        import _ozmi_core

        from ozmi import bundled_weights_dir

        weights = self.weights if self.weights is not None else bundled_weights_dir()
        if weights is None:
            raise RuntimeError("no bundled weights in this worker's ozmi installation; pass weights=")
        self.engine = _ozmi_core.OcrEngine(os.fsencode(weights))

    def teardown(self, worker: Any) -> None:
        self.engine = None


def register(client: Any, weights: Optional[PathLike] = None) -> None:
    """Installs the engine on every worker of `client`, present and future."""
    client.register_plugin(EnginePlugin(weights), name=PLUGIN_NAME)


def read_one(path: str, lang: str = "vi", save_annotated: bool = False) -> Record:
    """The record of one input, read on the calling worker with its engine."""
    plugin: Any = _dask.get_worker().plugins.get(PLUGIN_NAME)
    if plugin is None or plugin.engine is None:
        raise RuntimeError("this worker has no ozmi engine: call ozmi.dask.register(client) first")
    return read_record(plugin.engine, path, lang, save_annotated)


def read_many(client: Any, paths: Iterable[PathLike], *, lang: str = "vi", weights: Optional[PathLike] = None,
              ordered: bool = True) -> Iterator[Record]:
    """One record per input, in input order or (``ordered=False``) as the
    cluster finishes them. An input whose task cannot complete (a worker lost
    with it again and again) gets a record with its "error"."""
    register(client, weights)
    names: List[str] = [input_name(p) for p in paths]
    futures = client.map(read_one, names, lang=lang, pure=False)
    try:
        if ordered:
            for name, future in zip(names, futures):
                yield _result(name, future)
        else:
            where = {future.key: name for name, future in zip(names, futures)}
            for future in _dask.as_completed(futures):
                yield _result(where[future.key], future)
    finally:
        client.cancel(futures)


def _result(name: str, future: Any) -> Record:
    try:
        record: Record = future.result()
        return record
    except Exception as error:  # the task itself failed, e.g. its worker was lost
        return {"input": name, "error": f"{type(error).__name__}: {error}"}


def read_bag(bag: Any, lang: str = "vi") -> Any:
    """A Dask bag of the records of a bag of paths (the engine plugin must be
    registered on the client that computes it)."""
    return bag.map(lambda path: read_one(input_name(path), lang))


def read_many_on(address: str, paths: Iterable[PathLike], *, lang: str = "vi", weights: Optional[PathLike] = None,
                 ordered: bool = True) -> Iterator[Record]:
    """read_many on the cluster of the scheduler at `address`."""
    with _dask.Client(address) as client:
        yield from read_many(client, paths, lang=lang, weights=weights, ordered=ordered)
