"""The ``ozmi`` command: reads the text of images and PDF files with the OCR engine.

    ozmi INPUT... [--lang vi|en] [--weights DIR] [--format F[,F...]] [-o FILE | --out-dir DIR]
                  [--pages 1-3,7] [--dpi 300] [--layout | --no-layout] [--json]
                  [--annotate [PATH]] [--preview PATH]
    ozmi INPUT... --workers N [-o FILE [--resume]] [--from LIST] [--ordered] [--scheduler ADDRESS]

An INPUT is an image file, a PDF (every page, or those of --pages), a
multi-page TIFF (every frame), a folder (every PDF and image in it) or a
quoted pattern such as "scans/*.jpg"; folders and patterns are read in
natural name order.

Without --format the command prints the engine's plain list: one line of text
per detected region, in the engine's reading order, or with ``--json`` one
JSON object per region:

    {"image": "page.png", "page": 1, "block": 1, "paragraph": 1, "line": 1, "text": "Hello",
     "confidence": 0.75, "box": [[10, 20], [110, 20], [110, 50], [10, 50]]}

--format names document formats (text, jsonl, tsv, hocr, alto, pdf); for them
the page layout is analysed (ozmi.layout) unless --no-layout is given.

With any of --workers, --threads, --resume, --from, --ordered or --scheduler
the run reads many inputs in parallel, one engine per worker process, and
writes one JSON record per input (ozmi.batch), to stdout or -o FILE.

Every failure is one line on stderr, "ozmi: error: ...". A wrong command line
exits with status 2 before anything is read. An input that cannot be read is
reported and the others are still read; the exit status is then 1. A closed
output pipe ends the command quietly with status 141, as SIGPIPE would.
"""
from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any, Dict, List, NoReturn, Optional, Sequence, Tuple

from ozmi import bundled_weights_dir
from ozmi.document import Document, Line, Page
from ozmi.inputs import DEFAULT_DPI, InputError, PageRanges, expand, pages, parse_pages

PROG = "ozmi"

# The files each language needs from the weights directory. Checked before the
# engine runs, so that a missing file is named plainly rather than through the
# runtime's load error on the first image that happens to need it.
MODEL_FILES = {
    "vi": ("detection.onnx", "classification.onnx", "model_encoder.onnx", "model_decoder.onnx", "vocab.json"),
    "en": ("detection.onnx", "classification.onnx", "recognition.onnx"),
}

FORMATS = ("text", "jsonl", "tsv", "hocr", "alto", "pdf")
LINES = "lines"  # the engine's plain list, the output without --format

EXIT_FAILURE = 1
EXIT_USAGE = 2
EXIT_BROKEN_PIPE = 128 + 13  # what a shell reports for a process ended by SIGPIPE
EXIT_INTERRUPTED = 128 + 2  # ... and by SIGINT


class _Parser(argparse.ArgumentParser):
    """argparse that reports a wrong command line in one line, without the usage block."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message}\n")


def _formats(value: str) -> List[str]:
    names = [name.strip() for name in value.split(",") if name.strip()]
    unknown = [name for name in names if name not in FORMATS]
    if unknown or not names:
        shown = ",".join(unknown) or repr(value)
        raise argparse.ArgumentTypeError(f"unknown format: {shown} "
                                         f"(choose from {', '.join(FORMATS)})")
    return list(dict.fromkeys(names))


def _pages(value: str) -> PageRanges:
    try:
        return parse_pages(value)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _dpi(value: str) -> float:
    try:
        dpi = float(value)
    except ValueError:
        dpi = 0.0
    if not 10 <= dpi <= 1200:
        raise argparse.ArgumentTypeError(f"invalid resolution: {value} (give 10 to 1200 dpi)")
    return dpi


def _parser() -> _Parser:
    parser = _Parser(prog=PROG, description="Read the text of images and PDF files.")
    # "*": with --from LIST the inputs may all come from the list.
    parser.add_argument("images", nargs="*", metavar="INPUT",
                        help="image, PDF or multi-page TIFF file, folder, or quoted pattern such as 'scans/*.png'")
    parser.add_argument("--lang", default="vi", metavar="{vi,en}", help="language of the text: vi (default) or en")
    parser.add_argument("--weights", metavar="DIR",
                        help="folder with the model files (default: the weights bundled with the package)")
    parser.add_argument("--format", type=_formats, metavar="F[,F...]",
                        help=f"document outputs, one or several of: {', '.join(FORMATS)}")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("-o", "--output", metavar="FILE",
                       help="write the one output format to FILE (every input into it) instead of stdout")
    where.add_argument("--out-dir", metavar="DIR",
                       help="write one file per input and format into DIR: <name>.txt, .jsonl, .tsv, .hocr, "
                            ".xml (ALTO), .pdf")
    parser.add_argument("--pages", type=_pages, metavar="RANGES",
                        help="pages of PDF and TIFF inputs to read, e.g. 1-3,7,10- (default: all)")
    parser.add_argument("--dpi", type=_dpi, default=DEFAULT_DPI, metavar="N",
                        help=f"resolution at which PDF pages are rendered (default: {DEFAULT_DPI:g})")
    parser.add_argument("--layout", action=argparse.BooleanOptionalAction, default=None,
                        help="group lines into blocks and paragraphs and read columns one after the other "
                             "(default: on with --format, off for the plain list and --json)")
    parser.add_argument("--json", action="store_true",
                        help="print the plain list as JSON lines (the same as --format jsonl --no-layout)")
    # "" stands for "--annotate" without PATH: the engine then writes
    # <stem>_annotated.png beside each image.
    parser.add_argument("--annotate", nargs="?", const="", default=None, metavar="PATH",
                        help="also write the engine's annotated copy of each page, by default beside the input "
                             "as <stem>_annotated.png; PATH is allowed with a single input only")
    parser.add_argument("--preview", metavar="PATH",
                        help="also write a readable picture of each page: boxes on the page and the recognised "
                             "text beside it (numbered PATH-1.png, ... for several pages)")
    _add_batch_options(parser)
    return parser


def _add_batch_options(parser: argparse.ArgumentParser) -> None:
    """Options of many inputs at once (ozmi.batch): any of them makes the run a
    batch run, which writes one JSON record per input to stdout or -o FILE."""
    group = parser.add_argument_group("many inputs (one JSON line per input; see ozmi.batch)")
    group.add_argument("--workers", type=int, metavar="N", help="worker processes (default: one per usable CPU)")
    group.add_argument("--threads", type=int, metavar="T",
                       help="cores per worker (default: the usable CPUs shared out equally)")
    group.add_argument("--resume", action="store_true",
                       help="keep the records already in -o FILE and read only the other inputs")
    group.add_argument("--from", dest="from_file", metavar="LIST",
                       help="also read the inputs listed in LIST, one per line ('-': stdin)")
    group.add_argument("--ordered", action="store_true", help="write the records in input order, not as they finish")
    group.add_argument("--scheduler", metavar="ADDRESS", help="read on the Dask cluster of this scheduler")


def _is_batch(args: argparse.Namespace) -> bool:
    return any(value not in (None, False) for value in
               (args.workers, args.threads, args.resume, args.from_file, args.ordered, args.scheduler))


def _fail(message: str) -> int:
    _error(message)
    return EXIT_FAILURE


def _error(message: str) -> None:
    print(f"{PROG}: error: {message}", file=sys.stderr)


# ---- reading ---------------------------------------------------------------

@dataclass
class ReadOptions:
    lang: str = "vi"
    pages: Optional[PageRanges] = None
    dpi: float = DEFAULT_DPI
    layout: bool = False
    annotate: Optional[str] = None  # None: no annotated image; "": beside the input; else the path


def _annotated_path(path: Path, option: Optional[str], number: int, count: int, rendered: bool) -> str:
    """Where the engine writes the annotated image of one page ("" for its own default beside the input)."""
    if option is None or (option == "" and not rendered):
        return ""
    if option == "":
        # A rendered page lies in the temporary folder; its picture goes beside the input.
        name = f"{path.stem}-{number}_annotated.png" if count > 1 else f"{path.stem}_annotated.png"
        return os.fspath(path.with_name(name))
    target = Path(option)
    if count > 1:
        target = target.with_name(f"{target.stem}-{number}{target.suffix}")
    return os.fspath(target)


def read_document(engine: Any, path: Path, options: ReadOptions, folder: Path, source: Optional[str] = None) -> Document:
    """Reads every selected page of one input file with `engine` (an
    _ozmi_core.OcrEngine). Rendered pages are written into `folder`, which
    must live as long as the document is used. Raises InputError (naming the
    input) for anything that keeps the file from being read."""
    from ozmi import layout

    document = Document(source if source is not None else os.fspath(path), path)
    for image in pages(path, folder, options.pages, options.dpi):
        rendered = image.path != path
        target = _annotated_path(path, options.annotate, image.number, image.count, rendered)
        try:
            regions = engine.extract(os.fsencode(image.path), options.lang,
                                     save_annotated=options.annotate is not None,
                                     annotated_path=os.fsencode(target), return_dict=True)
        except (RuntimeError, UnicodeDecodeError, ValueError, MemoryError) as error:
            if rendered:
                raise InputError(f"page {image.number} of {path}: {error}") from None
            raise InputError(str(error)) from None
        lines = [Line.from_region(region) for region in regions]
        width, height = image.width, image.height
        if not width:  # a format only the engine decodes: the boxes bound the page
            width = max([x for line in lines for x, _ in line.box] + [1])
            height = max([y for line in lines for _, y in line.box] + [1])
        page = Page(image.number, image.path, width, height, image.dpi, lines)
        if options.layout:
            page.blocks = layout.analyse(lines)
        document.pages.append(page)
    return document


# ---- writing ---------------------------------------------------------------

class OutputClosed(Exception):
    """Standard output cannot be written (a closed pipe, a full disk)."""

    def __init__(self, error: OSError) -> None:
        super().__init__(str(error))
        self.error = error


def _stdout_write(text: str) -> None:
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except OSError as error:
        raise OutputClosed(error) from None


class _Sink:
    """One output of one format: standard output, or a file written under a
    temporary name in its own folder and renamed over its name only when
    complete, so that a failed run never leaves a half-written file."""

    def __init__(self, name: str, lang: str, target: Optional[Path]) -> None:
        from ozmi import formats
        from ozmi.pdf import PdfWriter

        self.name, self.target = name, target
        self.text: Optional[formats.TextFormat] = None if name == "pdf" else (
            formats.LinesFormat() if name == LINES else formats.text_format(name, lang))
        self.stream: Optional[IO[Any]] = None
        self.temp: Optional[str] = None
        self.pdf: Optional[PdfWriter] = None
        self.count = 0

    def _write(self, text: str) -> None:
        if self.stream is None:
            _stdout_write(text)
        else:
            self.stream.write(text)

    def open(self) -> None:
        if self.target is not None:
            self.target.parent.mkdir(parents=True, exist_ok=True)
            fd, self.temp = _temporary_beside(self.target)
            if self.text is None:
                self.stream = os.fdopen(fd, "wb")
            else:
                self.stream = os.fdopen(fd, "w", encoding="utf-8", newline="")
        if self.text is None:
            from ozmi.pdf import PdfWriter

            assert self.stream is not None  # pdf is refused on standard output
            self.pdf = PdfWriter(self.stream)
        else:
            self._write(self.text.head())

    def add(self, document: Document) -> None:
        if self.pdf is not None:
            self.pdf.add(document)
        elif self.text is not None:
            self._write(self.text.body(document, self.count == 0))
        self.count += 1

    def close(self) -> None:
        if self.pdf is not None:
            self.pdf.close()
        elif self.text is not None:
            self._write(self.text.tail())
        if self.stream is not None and self.temp is not None and self.target is not None:
            self.stream.close()
            os.replace(self.temp, self.target)
            self.temp = None

    def abort(self) -> None:
        if self.stream is not None and not self.stream.closed:
            self.stream.close()
        if self.temp is not None:
            try:
                os.unlink(self.temp)
            except OSError:
                pass
            self.temp = None


def _temporary_beside(target: Path) -> Tuple[int, str]:
    """(fd, name) of a new file in `target`'s folder, with the permissions a
    plain open() would give it (mkstemp's own are 0600)."""
    fd, name = tempfile.mkstemp(dir=target.parent, prefix=f".{target.name}.", suffix=".part")
    umask = os.umask(0)
    os.umask(umask)
    os.fchmod(fd, 0o666 & ~umask)
    return fd, name


def _same_file(a: Path, b: Path) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


class Outputs:
    """Where the documents of one run go: standard output, one file (-o), or
    one file per input and format in a folder (--out-dir)."""

    def __init__(self, names: List[str], lang: str, file: Optional[Path] = None, folder: Optional[Path] = None):
        self.names, self.lang, self.folder = names, lang, folder
        self.shared = [] if folder is not None else [_Sink(name, lang, file) for name in names]
        self.used: Dict[str, int] = {}
        for sink in self.shared:
            sink.open()

    def _name(self, document: Document) -> str:
        stem = document.path.stem or document.path.name
        self.used[stem] = self.used.get(stem, 0) + 1
        return stem if self.used[stem] == 1 else f"{stem}-{self.used[stem]}"

    def add(self, document: Document, inputs: Sequence[Path]) -> None:
        """Writes one document; raises InputError when one of its outputs would replace an input."""
        if self.folder is None:
            for sink in self.shared:
                sink.add(document)
            return
        from ozmi import formats

        stem = self._name(document)
        targets = [self.folder / (stem + (formats.LinesFormat.extension if name == LINES else
                                          ".pdf" if name == "pdf" else formats.text_format(name, "vi").extension))
                   for name in self.names]
        for target in targets:
            if any(_same_file(target, source) for source in inputs):
                raise InputError(f"output would replace an input: {target}")
        sinks = [_Sink(name, self.lang, target) for name, target in zip(self.names, targets)]
        try:
            for sink in sinks:
                try:
                    sink.open()
                    sink.add(document)
                    sink.close()
                except OSError as error:
                    raise InputError(f"cannot write {sink.target}: {error.strerror or error}") from None
        finally:
            for sink in sinks:
                sink.abort()

    def close(self) -> None:
        for sink in self.shared:
            sink.close()

    def abort(self) -> None:
        for sink in self.shared:
            sink.abort()


# ---- the command -----------------------------------------------------------

def _silence_stdout() -> None:
    # The interpreter flushes stdout once more at exit; with the pipe gone that
    # would print an error of its own.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def main(argv: Sequence[str] | None = None) -> int:
    try:
        return _main(argv)
    except KeyboardInterrupt:
        # Outputs under way were removed on the way out; nothing half-written remains.
        print(file=sys.stderr)
        return EXIT_INTERRUPTED
    except OutputClosed as closed:
        _silence_stdout()
        if isinstance(closed.error, BrokenPipeError):
            return EXIT_BROKEN_PIPE
        _error(f"cannot write to standard output: {closed.error.strerror or closed.error}")
        return EXIT_FAILURE


def _main(argv: Sequence[str] | None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    batch = _is_batch(args)
    if not args.images and not (batch and args.from_file):
        parser.error("the following arguments are required: INPUT")
    if batch:
        for option, value in (("--format", args.format), ("--out-dir", args.out_dir), ("--preview", args.preview),
                              ("--pages", args.pages), ("--layout", args.layout)):
            if value is not None:
                parser.error(f"{option} is not available in a batch run, which writes one JSON record per input")
        if args.annotate:
            parser.error("--annotate PATH takes a single image; use --annotate without PATH for many")
    if args.resume and args.output is None:
        parser.error("--resume needs -o FILE")
    for option in ("workers", "threads"):
        if getattr(args, option) is not None and getattr(args, option) < 1:
            parser.error(f"--{option} must be at least 1")
    if args.lang not in MODEL_FILES:
        parser.error(f"unsupported language: {args.lang} (choose vi or en)")
    if args.json and args.format:
        parser.error("--json is the plain list; with --format use jsonl")
    names = args.format or (["jsonl"] if args.json else [LINES])
    layout = args.layout if args.layout is not None else bool(args.format)

    if args.weights is not None:
        weights = Path(args.weights)
    else:
        bundled = bundled_weights_dir()
        if bundled is None:
            parser.error("no bundled weights in this installation; give the model folder with --weights DIR")
        weights = bundled
    if args.annotate and len(args.images) > 1:
        parser.error("--annotate PATH takes a single image; use --annotate without PATH for several images")
    if args.output is not None and len(names) > 1:
        parser.error("-o FILE takes one format; use --out-dir DIR for several")
    if args.output is None and args.out_dir is None:
        if len(names) > 1:
            parser.error("several formats need --out-dir DIR (or one -o FILE each)")
        if names == ["pdf"]:
            parser.error("--format pdf writes a file: give -o FILE or --out-dir DIR")

    # On a cluster the workers' own weights count, not this machine's.
    for name in MODEL_FILES[args.lang] if not (batch and args.scheduler) else ():
        if not (weights / name).is_file():
            _error(f"missing model file: {weights / name}")
            return EXIT_FAILURE
    if batch:
        from ozmi import batch as batch_run

        return batch_run.run(args, weights, _fail)

    failed = False
    files: List[Path] = []
    for _argument, path, problem in expand(args.images):
        if path is None:
            _error(problem or "")
            failed = True
        else:
            files.append(path)
    if args.annotate and len(files) > 1:
        parser.error("--annotate PATH takes a single image; use --annotate without PATH for several images")
    for option, value in (("-o", args.output), ("--preview", args.preview), ("--annotate", args.annotate or None)):
        if value is not None and any(_same_file(Path(value), path) for path in files):
            parser.error(f"{option} {value} is one of the inputs; it would be overwritten")
    if not files:
        return EXIT_FAILURE

    # Imported here so that command-line mistakes are reported even where the
    # extension module cannot load.
    import _ozmi_core

    # Paths go to the engine as the file system's bytes: a name that is not
    # valid UTF-8 (b"\xff.png" arrives in argv as "\udcff.png") cannot be
    # passed as str, yet the engine opens it fine as bytes.
    engine = _ozmi_core.OcrEngine(os.fsencode(weights))
    options = ReadOptions(args.lang, args.pages, args.dpi, layout, args.annotate)
    preview = Path(args.preview) if args.preview is not None else None
    if preview is not None:
        from ozmi.preview import warn_without_font

        warning = warn_without_font()
        if warning:
            print(f"{PROG}: warning: {warning}", file=sys.stderr)

    try:
        outputs = Outputs(names, args.lang, Path(args.output) if args.output else None,
                          Path(args.out_dir) if args.out_dir else None)
    except OSError as error:
        _error(f"cannot write {args.output or args.out_dir}: {error.strerror or error}")
        return EXIT_FAILURE
    previews = 0
    try:
        with tempfile.TemporaryDirectory(prefix="ozmi-") as run_folder:
            for path in files:
                folder = Path(tempfile.mkdtemp(dir=run_folder))
                try:
                    document = read_document(engine, path, options, folder)
                    outputs.add(document, files)
                    if preview is not None:
                        numbered = len(files) > 1 or len(document.pages) > 1
                        for page in document.pages:
                            previews += 1
                            _write_preview(page, preview, previews, numbered)
                except InputError as error:
                    _error(str(error))
                    failed = True
                finally:
                    shutil.rmtree(folder, ignore_errors=True)
        outputs.close()
    except OSError as error:  # the -o file: a full disk, a folder that went away
        outputs.abort()
        _error(f"cannot write {args.output}: {error.strerror or error}")
        return EXIT_FAILURE
    except BaseException:
        outputs.abort()
        raise
    return EXIT_FAILURE if failed else 0


def _write_preview(page: Page, path: Path, index: int, numbered: bool) -> None:
    from ozmi.preview import draw_preview, preview_name

    target = preview_name(path, index, numbered)
    temp = None
    try:
        fd, temp = _temporary_beside(target)
        os.close(fd)
        draw_preview(page, Path(temp))
        os.replace(temp, target)
        temp = None
    except OSError as error:
        raise InputError(f"cannot write preview {target}: {error.strerror or error}") from None
    finally:
        if temp is not None and os.path.exists(temp):
            os.unlink(temp)


if __name__ == "__main__":
    sys.exit(main())
