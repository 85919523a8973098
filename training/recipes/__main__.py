"""Show, check or run a training recipe (training/recipes/*.json).

    python3 -m training.recipes show  training/recipes/detection.json
    python3 -m training.recipes check training/recipes/*.json
    python3 -m training.recipes run   training/recipes/detection.json --dry-run [--work DIR] [--from ID] [--to ID]

A recipe lists every stage that led to a shipped file, from scratch, in
order; each stage starts from the weights of its `init` stage (none: from
scratch; "other.json#ID": a stage of another recipe). `run` executes, stage
after stage, the stage's `commands` in a shell with {work} (this stage's
folder, WORK/ID), {init} (the init stage's folder) and {repo} (the project
root) filled in and OZMI_TRAIN_BF16 set from the stage's `precision`: first
its `before` commands (starting files), then its `parallel` runs, side by side as they were trained (their budgets are in
minutes), with its `copies` of checkpoints taken at the given minutes while
they run, then its `commands` one after the other; with --dry-run it only
prints them. A stage recorded only as prose (`record`,
no `commands`) is printed and stops a real run there: its command has to be
written out before it can be replayed. Before a stage runs, the shipped files
of its init stage are taken from the commit that shipped them when its folder
lacks them, so `--from ID` replays one stage alone. Run from the project
root, with the training set-up done (training/setup.sh). The commands are
the training package's (`python3 -m ozmi_train.NAME`); they run with this
checkout's training/ first on PYTHONPATH, so a replay runs this checkout's
code even where another copy of the package is installed.
"""
from __future__ import annotations

import argparse
import json
import os
import shlex
import shutil
import subprocess
import sys
import time
from pathlib import Path
from typing import Dict, List, Optional, Tuple

REPO = Path(__file__).resolve().parents[2]
MANIFEST = REPO / "python" / "ozmi" / "weights" / "MANIFEST"
PRECISIONS = {"bf16": "1", "fp32": "0"}


def child_env(env: Dict[str, str]) -> Dict[str, str]:
    """The environment of a stage's commands: this one, `env` (the stage's
    precision) and this checkout's training package first on PYTHONPATH."""
    path = [str(REPO / "training")] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return {**os.environ, **env, "PYTHONPATH": os.pathsep.join(path)}


class RecipeError(ValueError):
    pass


def load(path: Path) -> Dict:
    with open(path, encoding="utf-8") as f:
        recipe = json.load(f)
    if not isinstance(recipe, dict) or not isinstance(recipe.get("stages"), list) or not recipe["stages"]:
        raise RecipeError(f"{path}: no stages")
    return recipe


def manifest_hashes(path: Path = MANIFEST) -> Dict[str, str]:
    rows = (line.split("\t") for line in path.read_text(encoding="utf-8").splitlines()
            if line.strip() and not line.startswith("#"))
    return {row[0]: row[1] for row in rows}


def check(path: Path, manifest: Optional[Dict[str, str]] = None) -> List[str]:
    """Faults of one recipe: a chain that does not run from scratch in order,
    stages without their essentials, a last stage whose files are not the
    shipped ones."""
    recipe = load(path)
    faults: List[str] = []
    seen: List[str] = []
    for i, stage in enumerate(recipe["stages"]):
        sid = stage.get("id", f"#{i}")
        for key in ("id", "produces", "seeds", "precision", "budget"):
            if key not in stage:
                faults.append(f"{sid}: no {key}")
        if stage.get("precision") not in PRECISIONS:
            faults.append(f"{sid}: precision {stage.get('precision')!r} is not one of {sorted(PRECISIONS)}")
        if not any(stage.get(k) for k in ("before", "parallel", "commands", "record")):
            faults.append(f"{sid}: neither commands nor a record")
        for copy in stage.get("copies", []):
            if not stage.get("parallel") or not isinstance(copy.get("at_min"), (int, float)):
                faults.append(f"{sid}: a copy needs runs side by side and a minute ({copy})")
        init = stage.get("init")
        if init is None:
            pass
        elif "#" in init:
            other, other_id = init.split("#", 1)
            other_path = path.parent / other
            if not other_path.is_file():
                faults.append(f"{sid}: init {init}: no recipe {other}")
            elif other_id not in {s.get("id") for s in load(other_path)["stages"]}:
                faults.append(f"{sid}: init {init}: no such stage in {other}")
        elif init not in seen:
            faults.append(f"{sid}: init {init} is not an earlier stage")
        if sid in seen:
            faults.append(f"{sid}: stage id used twice")
        seen.append(sid)
    manifest = manifest_hashes() if manifest is None else manifest
    for name, sha in recipe["stages"][-1].get("produces", {}).items():
        if manifest.get(name) != sha:
            faults.append(f"last stage produces {name} {sha}, the shipped file is {manifest.get(name)}")
    return faults


def stage_range(stages: List[Dict], first: Optional[str], last: Optional[str]) -> List[Dict]:
    ids = [s["id"] for s in stages]
    for given in (first, last):
        if given is not None and given not in ids:
            raise RecipeError(f"no stage {given}; stages: {', '.join(ids)}")
    lo = ids.index(first) if first else 0
    hi = ids.index(last) + 1 if last else len(ids)
    return stages[lo:hi]


def fill(stage: Dict, work: Path) -> Dict[str, str]:
    init = stage.get("init")
    init_dir = "" if init is None else str(work / init.split("#")[-1])
    return {"work": str(work / stage["id"]), "init": init_dir, "repo": str(REPO)}


def commands_of(stage: Dict, work: Path, key: str = "commands") -> List[str]:
    return [c.format(**fill(stage, work)) for c in stage.get(key, [])]


def copies_of(stage: Dict, work: Path) -> List[Tuple[float, str, str]]:
    values = fill(stage, work)
    return sorted((float(c["at_min"]), c["from"].format(**values), c["to"].format(**values))
                  for c in stage.get("copies", []))


def run_side_by_side(commands: List[str], copies: List[Tuple[float, str, str]], env: Dict[str, str],
                     out, minute: float = 60.0) -> int:
    """Start COMMANDS together (the budgets are in minutes, so runs that were
    trained side by side are replayed side by side), copy files at the given
    minutes while they run (a checkpoint as it stood then: the trainers
    replace last.pt atomically), and return the first non-zero exit code."""
    start = time.monotonic()
    procs = [subprocess.Popen(c, shell=True, cwd=REPO, env=child_env(env)) for c in commands]
    pending = list(copies)
    while True:
        elapsed = (time.monotonic() - start) / minute
        while pending and pending[0][0] <= elapsed:
            at, source, target = pending.pop(0)
            if os.path.exists(source):
                Path(target).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(source, target)
                print(f"# {at:g} min: {source} -> {target}", file=out)
            else:
                print(f"# {at:g} min: {source} not there yet, no copy", file=out)
        codes = [p.poll() for p in procs]
        if all(code is not None for code in codes):
            break
        time.sleep(min(1.0, minute / 60))
    for at, source, _ in pending:
        print(f"# {at:g} min: the runs ended before, {source} not copied", file=out)
    return next((code for code in codes if code), 0)


def fill_init_from_git(path: Path, stage: Dict, work: Path, out) -> None:
    """Put the shipped files of the stage's init stage into its folder, from
    the commit that shipped them, unless the folder already holds them: a
    stage can then be replayed without replaying the ones before it."""
    init = stage.get("init")
    if init is None:
        return
    other, _, init_id = init.rpartition("#")
    recipe = load(path.parent / other) if other else load(path)
    source = next(s for s in recipe["stages"] if s["id"] == init_id)
    folder = work / init_id
    for name in source["produces"] if source.get("shipped_in") else ():
        target = folder / name
        if target.exists():
            continue
        blob = subprocess.run(["git", "-C", str(REPO), "show", f"{source['shipped_in']}:python/ozmi/weights/{name}"],
                              capture_output=True)
        if blob.returncode == 0:
            folder.mkdir(parents=True, exist_ok=True)
            target.write_bytes(blob.stdout)
            print(f"# {target} from git ({source['shipped_in'][:12]})", file=out)


def run(path: Path, work: Path, dry_run: bool, first: Optional[str] = None, last: Optional[str] = None,
        out=None, minute: float = 60.0) -> int:
    out = sys.stdout if out is None else out
    recipe = load(path)
    for stage in stage_range(recipe["stages"], first, last):
        if not dry_run:
            fill_init_from_git(path, stage, work, out)
        env = {"OZMI_TRAIN_BF16": PRECISIONS[stage["precision"]]}
        prefix = " ".join(f"{k}={v}" for k, v in env.items()) + " "
        print(f"# stage {stage['id']} (from {stage.get('init') or 'scratch'}, {stage['precision']}, "
              f"seeds {stage['seeds']})", file=out)
        before, parallel = commands_of(stage, work, "before"), commands_of(stage, work, "parallel")
        commands, copies = commands_of(stage, work), copies_of(stage, work)
        if not before and not parallel and not commands:
            print(f"#   recorded: {stage['record']}", file=out)
            if not dry_run:
                print(f"stage {stage['id']} has no commands written out; stopped", file=sys.stderr)
                return 1
            continue
        if not dry_run:
            (work / stage["id"]).mkdir(parents=True, exist_ok=True)
        code = run_in_turn(stage["id"], before, prefix, env, dry_run, out)
        if code:
            return code
        if parallel:
            print("# side by side:", file=out)
            for command in parallel:
                print(prefix + command + " &", file=out)
            for at, source, target in copies:
                print(f"# at {at:g} min: cp {source} {target}", file=out)
            if not dry_run:
                code = run_side_by_side(parallel, copies, env, out, minute)
                if code:
                    print(f"stage {stage['id']}: a run exited {code}", file=sys.stderr)
                    return code
        code = run_in_turn(stage["id"], commands, prefix, env, dry_run, out)
        if code:
            return code
    return 0


def run_in_turn(sid: str, commands: List[str], prefix: str, env: Dict[str, str], dry_run: bool, out) -> int:
    for command in commands:
        print(prefix + command, file=out)
        if not dry_run:
            done = subprocess.run(command, shell=True, cwd=REPO, env=child_env(env))
            if done.returncode != 0:
                print(f"stage {sid}: {shlex.split(command)[0:3]} exited {done.returncode}", file=sys.stderr)
                return done.returncode
    return 0


def show(path: Path, out=None) -> None:
    out = sys.stdout if out is None else out
    recipe = load(path)
    for key in ("about", "data", "evaluate"):
        if key in recipe:
            print(f"{key}: {recipe[key]}", file=out)
    for stage in recipe["stages"]:
        budget = stage["budget"]
        steps = ", ".join(budget.get("steps_recorded") or []) or "steps not recorded"
        minutes = f"{budget['minutes']:g} min" if budget.get("minutes") else "minutes in the record"
        print(f"\n{stage['id']}  from {stage.get('init') or 'scratch'}  {stage['precision']}  "
              f"seeds {stage['seeds']}  {minutes} ({steps})", file=out)
        for name, sha in stage["produces"].items():
            print(f"  -> {name} {sha}", file=out)
        print(f"  {stage.get('record', '')}", file=out)


def main(argv: Optional[List[str]] = None) -> int:
    ap = argparse.ArgumentParser(prog="python3 -m training.recipes", description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="what", required=True)
    p_show = sub.add_parser("show", help="print a recipe's stages")
    p_show.add_argument("recipe", type=Path)
    p_check = sub.add_parser("check", help="check recipes against each other and the MANIFEST")
    p_check.add_argument("recipes", type=Path, nargs="+")
    p_run = sub.add_parser("run", help="run (or with --dry-run print) a recipe's commands")
    p_run.add_argument("recipe", type=Path)
    p_run.add_argument("--work", type=Path, default=Path(os.path.expanduser("~/.cache/ozmi-training/recipes")),
                       help="folder for the stages' outputs, one subfolder per stage id")
    p_run.add_argument("--dry-run", action="store_true", help="print the commands, run nothing")
    p_run.add_argument("--from", dest="first", help="first stage to run (default: the first)")
    p_run.add_argument("--to", dest="last", help="last stage to run (default: the last)")
    args = ap.parse_args(argv)
    try:
        if args.what == "show":
            show(args.recipe)
            return 0
        if args.what == "check":
            bad = 0
            for path in args.recipes:
                for fault in check(path):
                    print(f"{path}: {fault}", file=sys.stderr)
                    bad += 1
            return 1 if bad else 0
        return run(args.recipe, args.work, args.dry_run, args.first, args.last)
    except (OSError, RecipeError, json.JSONDecodeError) as err:
        print(f"recipes: {err}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
