"""make_eval_set.py: held-out crop sets for measuring the classifier."""
from __future__ import annotations

import json
import os
import subprocess
import sys

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))

from ozmi_train.lines import LineGenerator  # noqa: E402


def test_crop_sets_alternate_upright_and_turned_and_keep_the_rendered_stream(tmp_path):
    subprocess.run([sys.executable, os.path.join(HERE, "..", "make_eval_set.py"), "--out", str(tmp_path),
                    "--pages", "0", "--crops", "4", "--page-crops", "6", "--seed", "11"], check=True)
    for name, count in (("crops", 4), ("page-crops", 6)):
        with open(tmp_path / f"{name}.jsonl", encoding="utf-8") as f:
            recs = [json.loads(line) for line in f]
        assert [r["upside_down"] for r in recs] == [i % 2 == 1 for i in range(count)]
        for r in recs:
            assert r["text"].strip()
            assert r["image"].startswith(f"{name}/")
            assert cv2.imread(str(tmp_path / r["image"])) is not None
    # --crops is the held-out line generator at seed + 1, the odd ones turned:
    # sets written before page crops existed must come out the same.
    gen = LineGenerator("heldout", "en", seed=12)
    with open(tmp_path / "crops.jsonl", encoding="utf-8") as f:
        recs = [json.loads(line) for line in f]
    for i, r in enumerate(recs):
        s = gen.sample()
        assert r["text"] == s.text
        want = cv2.rotate(s.crop, cv2.ROTATE_180) if i % 2 else s.crop
        got = cv2.cvtColor(cv2.imread(str(tmp_path / r["image"])), cv2.COLOR_BGR2RGB)
        assert np.array_equal(got, want)
