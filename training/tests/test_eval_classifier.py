"""Which held-out crops no classifier can orient: text that shows the same
text when turned by 180 degrees."""
from __future__ import annotations

import sys

import pytest

from ozmi_train.eval_classifier import TURNED, reads_the_same_turned


@pytest.mark.parametrize("text, same", [
    ("*", True), ("**", True), ("SOS", True), ("NOON", True),  # each letter turns into itself, the word reads back
    ("pod", True), ("suns", True), ("69", True), ("1969", False),
    ("ON", False), ("the", False), ("", False), ("(o)", True), ("x = x", True), ("MOW", True),
])
def test_reads_the_same_turned(text, same):
    assert reads_the_same_turned(text) is same


def test_turning_twice_gives_every_character_back():
    # The table pairs characters: a turn of a turn is no turn.
    assert all(TURNED[TURNED[ch]] == ch for ch in TURNED)


def test_missing_tool_is_reported_not_raised(tmp_path, capsys, monkeypatch):
    # Without the engine's tool there is nothing to classify with: the command
    # must say how to build it instead of ending in a traceback.
    from ozmi_train import eval_classifier
    crops = tmp_path / "crops.jsonl"
    crops.write_text('{"image": "a.png", "text": "x", "upside_down": false}\n')
    monkeypatch.setattr(sys, "argv", ["eval_classifier.py", str(crops), "--model", "m.onnx",
                                      "--tool", str(tmp_path / "no_such_tool")])
    assert eval_classifier.main() == 2
    err = capsys.readouterr().err
    assert "no_such_tool not found" in err and "ozmi_dump" in err


@pytest.mark.parametrize("make, hint", [
    (lambda d: d, True),                            # the set's folder instead of its list
    (lambda d: d / "no_such.jsonl", False),         # a list that is not there
])
def test_crop_list_that_is_not_a_file_is_reported_not_raised(tmp_path, capsys, monkeypatch, make, hint):
    from ozmi_train import eval_classifier
    tool = tmp_path / "tool"
    tool.write_text("#!/bin/sh\n")
    tool.chmod(0o755)
    path = make(tmp_path)
    monkeypatch.setattr(sys, "argv", ["eval_classifier.py", str(path), "--model", "m.onnx", "--tool", str(tool)])
    assert eval_classifier.main() == 2
    err = capsys.readouterr().err
    assert f"{path} is not a crop list" in err
    assert ("crops.jsonl" in err) is hint
