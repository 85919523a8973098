"""The recipes of the shipped weights and their runner: every shipped file has
a chain of stages from scratch that ends in exactly that file, and the runner
replays a chain in order with each stage's folders and precision."""
from __future__ import annotations

import importlib.util
import io
import json
import re
import shlex
import sys
import time
from pathlib import Path

import pytest

from commands import run

RECIPES = Path(__file__).resolve().parents[1] / "recipes"
_spec = importlib.util.spec_from_file_location("ozmi_recipes", RECIPES / "__main__.py")
recipes = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(recipes)

SHIPPED = ["detection.onnx", "classification.onnx", "recognition.onnx",
           "model_encoder.onnx", "model_decoder.onnx", "vocab.json"]


def test_every_shipped_file_has_a_recipe_that_checks_out():
    produced = {}
    for path in sorted(RECIPES.glob("*.json")):
        assert recipes.check(path) == [], path.name
        stages = recipes.load(path)["stages"]
        assert stages[0]["init"] is None or "#" in stages[0]["init"], f"{path.name} does not start from scratch"
        for name in stages[-1]["produces"]:
            produced[name] = path.name
    assert sorted(produced) == sorted(SHIPPED)


def test_every_manifest_line_names_its_recipe_and_a_stage_of_it():
    for line in recipes.MANIFEST.read_text(encoding="utf-8").splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        name, _, _, command = line.split("\t")[:4]
        match = re.match(r"recipe training/recipes/(\w+\.json), (?:stage|every stage)", command)
        assert match, name
        ids = {s["id"] for s in recipes.load(RECIPES / match.group(1))["stages"]}
        named = re.findall(r"stage ((?:det|cls|rec|vi)-[0-9a-f]{8})", command)
        assert named and set(named) <= ids, (name, named)


def stage(sid, init=None, commands=None, precision="fp32", produces=None):
    item = {"id": sid, "init": init, "produces": produces or {"x.onnx": "aa"}, "seeds": "1",
            "precision": precision, "budget": {"minutes": 1, "steps_recorded": []}, "record": f"made {sid}"}
    if commands is not None:
        item["commands"] = commands
    return item


def write(tmp_path, stages, name="r.json"):
    path = tmp_path / name
    path.write_text(json.dumps({"stages": stages}), encoding="utf-8")
    return path


@pytest.mark.parametrize("stages, fault", [
    ([stage("a"), stage("b", init="c")], "init c is not an earlier stage"),
    ([stage("b", init="a"), stage("a")], "init a is not an earlier stage"),
    ([stage("a"), stage("a", init="a")], "stage id used twice"),
    ([stage("a", precision="fp16")], "precision 'fp16'"),
    ([stage("a", produces={"x.onnx": "bb"})], "the shipped file is aa"),
    ([stage("a", init="other.json#z")], "no recipe other.json"),
])
def test_check_finds_a_broken_chain(tmp_path, stages, fault):
    faults = recipes.check(write(tmp_path, stages), manifest={"x.onnx": "aa"})
    assert any(fault in f for f in faults), faults


def test_a_dry_run_prints_each_stage_in_order_with_its_folders_and_precision(tmp_path):
    path = write(tmp_path, [stage("a", commands=["train --dir {work}"], precision="bf16"),
                            stage("b", init="a", commands=["train --init {init} --dir {work}"])])
    out = io.StringIO()
    assert recipes.run(path, tmp_path / "w", dry_run=True, out=out) == 0
    lines = [ln for ln in out.getvalue().splitlines() if not ln.startswith("#")]
    assert lines == [f"OZMI_TRAIN_BF16=1 train --dir {tmp_path / 'w' / 'a'}",
                     f"OZMI_TRAIN_BF16=0 train --init {tmp_path / 'w' / 'a'} --dir {tmp_path / 'w' / 'b'}"]
    assert not (tmp_path / "w").exists()


def test_a_run_executes_the_commands_and_stops_at_a_stage_recorded_only_as_prose(tmp_path):
    # Each command sees its stage's precision, and this checkout's training
    # package first on its path, whatever else is installed.
    writer = (f"{sys.executable} -c \"import os, sys; "
              "open(sys.argv[1], 'w').write(os.environ['OZMI_TRAIN_BF16'] + ' ' + "
              "os.environ['PYTHONPATH'].split(os.pathsep)[0])\" {work}/done")
    path = write(tmp_path, [stage("a", commands=[writer]), stage("b", init="a"),
                            stage("c", init="b", commands=[writer])])
    assert recipes.run(path, tmp_path / "w", dry_run=False, out=io.StringIO()) == 1
    assert (tmp_path / "w" / "a" / "done").read_text() == f"0 {RECIPES.parent}"
    assert not (tmp_path / "w" / "c").exists()
    # --from skips the stages before it; the failing command's code comes back.
    assert recipes.run(path, tmp_path / "w", dry_run=False, first="c", out=io.StringIO()) == 0
    assert (tmp_path / "w" / "c" / "done").is_file()
    failing = write(tmp_path, [stage("a", commands=["exit 3"])], name="f.json")
    assert recipes.run(failing, tmp_path / "w", dry_run=False, out=io.StringIO()) == 3


def test_the_command_line_dry_run_of_a_shipped_recipe(capsys, tmp_path):
    assert recipes.main(["run", str(RECIPES / "detection.json"), "--dry-run", "--work", str(tmp_path)]) == 0
    out = capsys.readouterr().out
    first = out.index("ozmi_train.train_det --seed 1 ")
    assert "OZMI_TRAIN_BF16=1 python3 -m ozmi_train.train_det --seed 1 " in out
    assert first < out.index("ozmi_train.average_ckpt") < out.index("--map-shift 1.4")
    assert recipes.main(["run", str(RECIPES / "detection.json"), "--dry-run", "--from", "nope"]) == 2


def test_runs_side_by_side_with_copies_taken_while_they_run(tmp_path):
    # Two runs that each write a counter file twice; a copy at "minute" 1
    # (0.3 s here) must catch the first value, taken while both still run.
    writer = (f"{sys.executable} -c \"import sys, time; p = sys.argv[1]; "
              "open(p, 'w').write('1'); time.sleep(1.2); open(p, 'w').write('2')\" {work}/R{seed}")
    item = stage("a", commands=["cat {work}/R1 {work}/R2 > {work}/both"])
    item["parallel"] = [writer.replace("{seed}", "1"), writer.replace("{seed}", "2")]
    item["copies"] = [{"at_min": 1, "from": "{work}/R1", "to": "{work}/copy/R1-early"},
                      {"at_min": 90, "from": "{work}/R2", "to": "{work}/never"}]
    path = write(tmp_path, [item])
    out = io.StringIO()
    started = time.monotonic()
    assert recipes.run(path, tmp_path / "w", dry_run=False, out=out, minute=0.3) == 0
    assert time.monotonic() - started < 2.4  # together, not one after the other
    folder = tmp_path / "w" / "a"
    assert (folder / "copy" / "R1-early").read_text() == "1"
    assert (folder / "both").read_text() == "22"
    assert not (folder / "never").exists() and "not copied" in out.getvalue()
    # A failing run fails the stage, and what comes after it does not run.
    item["parallel"].append("exit 4")
    assert recipes.run(write(tmp_path, [item], "f.json"), tmp_path / "v", dry_run=False,
                       out=io.StringIO(), minute=0.3) == 4
    assert not (tmp_path / "v" / "a" / "both").exists()


def recipe_commands():
    for path in sorted(RECIPES.glob("*.json")):
        for item in recipes.load(path)["stages"]:
            for key in ("before", "parallel", "commands"):
                for command in item.get(key, []):
                    yield item["id"], command


def test_every_recipe_command_uses_only_options_its_command_has():
    """A recipe that names an option its command lacks (or lost in a rename)
    fails only hours into a replay; each command's own --help says what it takes."""
    known = {}
    for sid, command in recipe_commands():
        words = shlex.split(command)
        assert words[:2] == ["python3", "-m"] and words[2].startswith("ozmi_train."), (sid, command)
        name = words[2].split(".", 1)[1]
        if name not in known:
            done = run(name, "--help")
            assert done.returncode == 0, (name, done.stderr[-500:])
            known[name] = set(re.findall(r"(?<![\w-])--[a-z][\w-]*", done.stdout))
        used = {w.split("=")[0] for w in words[3:] if w.startswith("--")}
        assert used <= known[name], (sid, name, sorted(used - known[name]))
        filled = command.format(work="W", init="I", repo="R")
        assert "{" not in filled, (sid, command)


def test_write_manifest_names_the_recipe_stage_and_refuses_an_unknown_one(tmp_path):
    model = tmp_path / "detection.onnx"
    model.write_bytes(b"weights")
    base = [str(model), "--command", "python3 -m ozmi_train.train_det --seed 1",
            "--seed", "1", "--figures", "F1 0.9", "--recipe", str(RECIPES / "detection.json")]
    done = run("write_manifest", *base, "--stage", "det-d42ae04d")
    assert done.returncode == 0, done.stderr
    name, _, size, command = (tmp_path / "MANIFEST").read_text().splitlines()[1].split("\t")[:4]
    assert (name, size) == ("detection.onnx", "7")
    assert command == ("recipe training/recipes/detection.json, stage det-d42ae04d: "
                       "python3 -m ozmi_train.train_det --seed 1")
    refused = run("write_manifest", *base, "--stage", "det-00000000")
    assert refused.returncode == 2 and "no stage det-00000000" in refused.stderr
