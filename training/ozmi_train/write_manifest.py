"""Add or replace one model's line in the weights folder's MANIFEST.

    python3 -m ozmi_train.write_manifest python/ozmi/weights/detection.onnx \
        --command "python3 -m ozmi_train.train_det --seed 1 --budget-min 100 ..." --seed 1 \
        --figures "held-out pages: F1 0.96 ..." --recipe training/recipes/detection.json --stage det-0123abcd

MANIFEST has one tab-separated line per file: name, sha256, size in bytes,
the command that trained it (after "recipe FILE, stage ID: " when --recipe
names the recipe the stage was added to), its seed, and its figures measured
through the engine. Lines starting with # are comments.
"""
from __future__ import annotations

import argparse
import hashlib
import json
import os

HEADER = ("# file\tsha256\tbytes\tcommand\tseed\tfigures (measured through the engine on held-out data)\n")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("--command", required=True)
    ap.add_argument("--seed", required=True)
    ap.add_argument("--figures", required=True)
    ap.add_argument("--recipe", help="the recipe file (training/recipes/*.json) holding the file's stage")
    ap.add_argument("--stage", help="with --recipe: the id of the stage that made the file")
    args = ap.parse_args()
    command = args.command
    if args.recipe or args.stage:
        if not (args.recipe and args.stage):
            ap.error("--recipe and --stage go together")
        with open(args.recipe, encoding="utf-8") as f:
            ids = [s.get("id") for s in json.load(f).get("stages", [])]
        if args.stage not in ids:
            ap.error(f"{args.recipe} has no stage {args.stage}")
        command = f"recipe training/recipes/{os.path.basename(args.recipe)}, stage {args.stage}: {command}"
    path = os.path.abspath(args.model)
    with open(path, "rb") as f:
        data = f.read()
    name = os.path.basename(path)
    line = "\t".join([name, hashlib.sha256(data).hexdigest(), str(len(data)), command, str(args.seed),
                      args.figures]) + "\n"
    manifest = os.path.join(os.path.dirname(path), "MANIFEST")
    lines = []
    if os.path.exists(manifest):
        with open(manifest, encoding="utf-8") as f:
            lines = [ln for ln in f if not ln.startswith("#") and ln.split("\t")[0] != name]
    lines.append(line)
    lines.sort()
    with open(manifest, "w", encoding="utf-8") as f:
        f.write(HEADER)
        f.writelines(lines)
    print(line, end="")


if __name__ == "__main__":
    main()
