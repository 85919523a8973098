"""The shipped ONNX files double as training checkpoints.

Checkpoints under ~/.cache do not always survive to the next machine; the
weights committed to the repository do. So every network is exported in a
form that keeps each parameter as a named initializer (no constant folding,
batch norm kept as its own node), and `load_from_onnx` rebuilds the PyTorch
state from those files. ONNX Runtime folds the same constants and fuses the
batch norms itself when it loads a model, so inference costs the same.

The exporter stores a tensor once when several parameters hold the same
values and names the others through Identity nodes, for example
    Identity(cnn.7.1.bias) -> cnn.8.1.running_mean
(both all zeros in an untrained network); `onnx_tensors` follows those, and
the Casts through which a file stored in float16 reads its parameters.
"""
from __future__ import annotations

from typing import Dict, Iterable, List, Sequence

import numpy as np
import torch

# Arguments of torch.onnx.export that keep the parameters by name.
EXPORT_KWARGS = dict(do_constant_folding=False, training=torch.onnx.TrainingMode.PRESERVE)


def onnx_tensors(path: str) -> Dict[str, np.ndarray]:
    """Every initializer of an ONNX file by name, aliases made by Identity nodes included."""
    import onnx
    from onnx import numpy_helper

    graph = onnx.load(path).graph
    tensors = {t.name: numpy_helper.to_array(t) for t in graph.initializer}
    # A parameter stored as float16 is read through a Cast (export.store_half):
    # its float32 copy is an alias too, and the values come back as float32.
    aliases = [(n.input[0], n.output[0]) for n in graph.node if n.op_type in ("Identity", "Cast")]
    tensors = {k: (v.astype(np.float32) if v.dtype == np.float16 else v) for k, v in tensors.items()}
    grown = True
    while grown:  # an alias of an alias settles in a later pass
        grown = False
        for source, name in aliases:
            if source in tensors and name not in tensors:
                tensors[name] = tensors[source]
                grown = True
    return tensors


def load_from_onnx(model: torch.nn.Module, paths: Sequence[str], prefix: str = "",
                   optional: Iterable[str] = ()) -> List[str]:
    """Loads model's parameters and buffers from the ONNX files; returns the keys left as they were.

    prefix: how the exported wrapper names the model ("model." for a module
    held as self.model). optional: key prefixes the files need not hold
    (parts used only in training). Any other key missing, or a shape that
    differs, raises ValueError naming it.
    """
    found: Dict[str, np.ndarray] = {}
    for path in paths:
        found.update(onnx_tensors(path))
    optional = tuple(optional)
    state = model.state_dict()
    missing: List[str] = []
    new_state = {}
    for key, value in state.items():
        if key.endswith("num_batches_tracked"):
            continue
        array = found.get(prefix + key)
        if array is None:
            if key.startswith(optional):
                missing.append(key)
                continue
            raise ValueError(f"{key} is not in {', '.join(paths)}")
        if tuple(array.shape) != tuple(value.shape):
            raise ValueError(f"{key}: shape {tuple(array.shape)} in the ONNX file, {tuple(value.shape)} in the model")
        new_state[key] = torch.from_numpy(np.array(array, copy=True)).to(value.dtype)
    model.load_state_dict(new_state, strict=False)
    return missing


def lstm_width(tensors: Dict[str, "np.ndarray | torch.Tensor"]) -> int:
    """Units per direction of the LSTM "rnn" in a state or an ONNX file's
    tensors: its recurrent weights are [4 x hidden, hidden]."""
    return int(tensors["rnn.weight_hh_l0"].shape[1])

