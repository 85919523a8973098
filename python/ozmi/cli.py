"""The ``ozmi`` command: reads the text of image files with the OCR engine.

    ozmi IMAGE... [--lang vi|en] [--weights DIR] [--json] [--annotate [PATH]]
    ozmi INPUT... --workers N [--output FILE [--resume]] [--from LIST] [--scheduler ADDRESS]

Prints one line of text per detected region, in reading order, or with
``--json`` one JSON object per region:

    {"image": "page.png", "text": "Hello", "confidence": 0.75, "box": [[10, 20], [110, 20], [110, 50], [10, 50]]}

With any of --workers, --threads, --output, --resume, --from, --ordered or
--scheduler the run reads many inputs in parallel (files, folders, patterns)
and writes one JSON record per input (ozmi.batch).

Every failure is one line on stderr, "ozmi: error: ...", with exit status 2
for a wrong command line and 1 for a failure while reading the images.
"""
from __future__ import annotations

import argparse
import json
import os
import sys
from pathlib import Path
from typing import NoReturn, Sequence

from ozmi import bundled_weights_dir

PROG = "ozmi"

# The files each language needs from the weights directory. Checked before the
# engine runs, so that a missing file is named plainly rather than through the
# runtime's load error on the first image that happens to need it.
MODEL_FILES = {
    "vi": ("detection.onnx", "classification.onnx", "model_encoder.onnx", "model_decoder.onnx", "vocab.json"),
    "en": ("detection.onnx", "classification.onnx", "recognition.onnx"),
}

EXIT_FAILURE = 1
EXIT_USAGE = 2


class _Parser(argparse.ArgumentParser):
    """argparse that reports a wrong command line in one line, without the usage block."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message}\n")


def _parser() -> _Parser:
    parser = _Parser(prog=PROG, description="Read the text of image files (one line per text region).")
    parser.add_argument("images", nargs="*", metavar="IMAGE", help="image file to read")
    parser.add_argument("--lang", default="vi", metavar="{vi,en}", help="language of the text: vi (default) or en")
    parser.add_argument("--weights", metavar="DIR",
                        help="folder with the model files (default: the weights bundled with the package)")
    parser.add_argument("--json", action="store_true",
                        help="print one JSON object per region with image, text, confidence and box")
    # "" stands for "--annotate" without PATH: the engine then writes
    # <stem>_annotated.png beside each image.
    parser.add_argument("--annotate", nargs="?", const="", default=None, metavar="PATH",
                        help="also write an annotated copy of the image, by default beside it as "
                             "<stem>_annotated.png; PATH is allowed with a single image only")
    _add_batch_options(parser)
    return parser


def _add_batch_options(parser: argparse.ArgumentParser) -> None:
    """Options of many inputs at once (ozmi.batch): any of them makes the run a
    batch run, which writes one JSON record per input."""
    group = parser.add_argument_group("many inputs (one JSON line per input; see ozmi.batch)")
    group.add_argument("--workers", type=int, metavar="N", help="worker processes (default: one per usable CPU)")
    group.add_argument("--threads", type=int, metavar="T",
                       help="cores per worker (default: the usable CPUs shared out equally)")
    group.add_argument("--output", "-o", metavar="FILE", help="write the records to FILE (default: stdout)")
    group.add_argument("--resume", action="store_true",
                       help="keep the records already in --output FILE and read only the other inputs")
    group.add_argument("--from", dest="from_file", metavar="LIST",
                       help="also read the inputs listed in LIST, one per line ('-': stdin)")
    group.add_argument("--ordered", action="store_true", help="write the records in input order, not as they finish")
    group.add_argument("--scheduler", metavar="ADDRESS", help="read on the Dask cluster of this scheduler")


def _is_batch(args: argparse.Namespace) -> bool:
    return any(value not in (None, False) for value in
               (args.workers, args.threads, args.output, args.resume, args.from_file, args.ordered, args.scheduler))


def _fail(message: str) -> int:
    print(f"{PROG}: error: {message}", file=sys.stderr)
    return EXIT_FAILURE


def main(argv: Sequence[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    batch = _is_batch(args)
    if not args.images and not (batch and args.from_file):
        parser.error("the following arguments are required: IMAGE")
    if batch and args.annotate:
        parser.error("--annotate PATH takes a single image; use --annotate without PATH for many")
    if args.resume and args.output is None:
        parser.error("--resume needs --output FILE")
    for option in ("workers", "threads"):
        if getattr(args, option) is not None and getattr(args, option) < 1:
            parser.error(f"--{option} must be at least 1")
    if args.lang not in MODEL_FILES:
        parser.error(f"unsupported language: {args.lang} (choose vi or en)")

    if args.weights is not None:
        weights = Path(args.weights)
    else:
        bundled = bundled_weights_dir()
        if bundled is None:
            parser.error("no bundled weights in this installation; give the model folder with --weights DIR")
        weights = bundled
    if args.annotate and len(args.images) > 1:
        parser.error("--annotate PATH takes a single image; use --annotate without PATH for several images")

    # On a cluster the workers' own weights count, not this machine's.
    for name in MODEL_FILES[args.lang] if not (batch and args.scheduler) else ():
        if not (weights / name).is_file():
            return _fail(f"missing model file: {weights / name}")
    if batch:
        from ozmi import batch as batch_run

        return batch_run.run(args, weights, _fail)
    for image in args.images:
        if not os.path.isfile(image):
            return _fail(f"image not found: {image}")

    # Imported here so that command-line mistakes are reported even where the
    # extension module cannot load.
    import _ozmi_core

    # Paths go to the engine as the file system's bytes: a name that is not
    # valid UTF-8 (b"\xff.png" arrives in argv as "\udcff.png") cannot be
    # passed as str, yet the engine opens it fine as bytes.
    engine = _ozmi_core.OcrEngine(os.fsencode(weights))
    for image in args.images:
        try:
            regions = engine.extract(os.fsencode(image), args.lang, save_annotated=args.annotate is not None,
                                     annotated_path=os.fsencode(args.annotate or ""), return_dict=True)
        except (RuntimeError, UnicodeDecodeError) as error:
            return _fail(str(error))
        # JSON text must be valid Unicode: undecodable bytes of the name become U+FFFD.
        shown = os.fsencode(image).decode("utf-8", "replace")
        for region in regions:
            if args.json:
                record = {"image": shown, "text": region["text"], "confidence": region["confidence"],
                          "box": [list(point) for point in region["box"]]}
                print(json.dumps(record, ensure_ascii=False))
            else:
                print(region["text"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
