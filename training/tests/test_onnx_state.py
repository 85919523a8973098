"""The exported ONNX files give back the exact PyTorch state they were made from."""
from __future__ import annotations

import pytest
import torch

from ozmi_train.export import export_classifier, export_detector, export_recognizer
from ozmi_train.models import CRNN, AngleNet, CRNNAngleNet, CRNNSeqAngleNet, DBNet
from ozmi_train.onnx_state import load_from_onnx
from ozmi_train.vi_export import DECODER, ENCODER, export as export_vi
from ozmi_train.vi_model import VietRecognizer

TINY_CRNN = dict(widths=(8, 8, 16, 16, 16, 16, 24), hidden=16)
TINY_VI = dict(d=32, heads=2, ff=64, enc_layers=1, dec_layers=2, widths=(8, 8, 16, 16), dropout=0.0)


def _scramble(model: torch.nn.Module, seed: int) -> torch.nn.Module:
    # Every parameter and statistic gets its own random values: an untrained
    # network has many equal tensors (zero biases, unit variances), which would
    # hide a parameter loaded from the wrong place.
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for key, t in model.state_dict().items():
            if t.is_floating_point():
                t.copy_(torch.rand(t.shape, generator=g) * 0.5 + (0.5 if "running_var" in key else -0.25))
    return model.eval()


CASES = [
    ("recogniser", lambda: CRNN(**TINY_CRNN), export_recognizer, "", ()),
    ("classifier", lambda: CRNNAngleNet(TINY_CRNN["widths"]), export_classifier, "", ()),
    ("angle classifier", lambda: AngleNet((8, 8, 16, 16)), export_classifier, "", ()),
    ("sequence classifier", lambda: CRNNSeqAngleNet(TINY_CRNN["widths"], hidden=8), export_classifier, "", ()),
    ("detector", lambda: DBNet((8, 8, 16, 16, 16), inner=8), export_detector, "net.", ()),
    ("refined detector", lambda: DBNet((8, 8, 16, 16, 16), inner=8, refine=True), export_detector, "net.", ()),
]


@pytest.mark.parametrize("name,make,export,prefix,optional", CASES, ids=[c[0] for c in CASES])
def test_single_file_round_trip(tmp_path, name, make, export, prefix, optional):
    torch.manual_seed(0)
    original = _scramble(make(), 1)
    path = str(tmp_path / "model.onnx")
    export(original, path)
    restored = make().eval()
    assert load_from_onnx(restored, [path], prefix=prefix, optional=optional) == []
    for key, value in original.state_dict().items():
        if not key.endswith("num_batches_tracked"):
            assert torch.equal(value, restored.state_dict()[key]), key


def test_vietnamese_pair_round_trip(tmp_path):
    torch.manual_seed(0)
    original = _scramble(VietRecognizer(**TINY_VI), 2)
    export_vi(original, str(tmp_path))
    restored = VietRecognizer(**TINY_VI).eval()
    missing = load_from_onnx(restored, [str(tmp_path / ENCODER), str(tmp_path / DECODER)],
                             prefix="model.", optional=("ctc.",))
    # The CTC head only serves training and is not exported.
    assert missing == ["ctc.weight", "ctc.bias"]
    for key, value in original.state_dict().items():
        if not key.startswith("ctc.") and not key.endswith("num_batches_tracked"):
            assert torch.equal(value, restored.state_dict()[key]), key


def test_wrong_network_is_named(tmp_path):
    path = str(tmp_path / "model.onnx")
    export_recognizer(_scramble(CRNN(**TINY_CRNN), 3), path)
    wider = CRNN(widths=(8, 8, 16, 16, 16, 16, 32), hidden=16)
    with pytest.raises(ValueError, match="shape"):
        load_from_onnx(wider, [path])
    with pytest.raises(ValueError, match="is not in"):
        load_from_onnx(DBNet((8, 8, 16, 16, 16), inner=8), [path], prefix="net.")


def test_sequence_classifier_starts_from_a_trained_classifiers_convolutions(tmp_path):
    # Its convolutions carry CRNNAngleNet's names, so the shipped classifier
    # starts them; only the LSTM and the head are reported as left alone.
    path = str(tmp_path / "classification.onnx")
    trained = _scramble(CRNNAngleNet(TINY_CRNN["widths"]), 4)
    export_classifier(trained, path)
    seq = CRNNSeqAngleNet(TINY_CRNN["widths"], hidden=8).eval()
    missing = load_from_onnx(seq, [path], optional=("rnn.", "head."))
    assert missing and all(k.startswith(("rnn.", "head.")) for k in missing)
    x = torch.rand(2, 3, 48, 192)
    with torch.no_grad():
        assert torch.equal(seq.cnn(x), trained.cnn(x))
