"""Text sources: real prose from the machine plus the strings of everyday documents.

English prose comes from Debian's own documentation (README, NEWS, changelog
and copyright files under /usr/share/doc) and the English manual pages; words
for addresses and labels come from /usr/share/dict/words. Each source file is
assigned to the training or the held-out split by a hash of its path, so the
evaluation pages are written in sentences training never saw. Held-out prose
is further limited to files of the packages that the project's set-up
installs (and what they depend on), so that the held-out sets are the same on
every machine that ran the set-up, whatever else its image carries.
Training draws on every training file; the selection sets, on which
candidates are chosen, draw on the training files of those packages alone
(`SETUP_TRAIN`, kept beside the two splits), so that they too are the same on
every set-up machine while training reads what it always read.

Vietnamese sentences come from the shared data folder (read in place).

`TextSampler(split, lang, seed)` draws strings for one line: a run of words from
a prose paragraph, or a generated price, date, code, address, phone number and
so on. It is deterministic for a given seed. `split` is "train", "heldout" or,
for English, SETUP_TRAIN (training prose of the set-up's packages, training
dictionary words).
"""
from __future__ import annotations

import functools
import glob
import gzip
import hashlib
import json
import os
import random
import re
import string
import subprocess
import sys
from typing import Dict, FrozenSet, Iterable, List, Optional, Sequence, Set

CACHE_DIR = os.path.expanduser("~/.cache/ozmi-training")
# The Vietnamese sentence list (one sentence a line) lives beside the project,
# in ../shared/data/ from the repository's root wherever it is checked out and
# whatever the working directory; OZMI_VI_SENTENCES names another file.
REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VI_SENTENCES = os.environ.get("OZMI_VI_SENTENCES") or os.path.join(
    os.path.dirname(REPO_ROOT), "shared", "data", "vi_wiki_sentences.txt")

# The 95 printable ASCII characters are exactly what the English recogniser's
# table can emit (its classes 1..96 less the duplicate space).
PRINTABLE = set(chr(c) for c in range(32, 127))

_REPLACEMENTS = {
    "\u2018": "'", "\u2019": "'", "\u201c": '"', "\u201d": '"', "\u2013": "-",
    "\u2014": "-", "\u2026": "...", "\u00a0": " ", "\t": " ", "\u00b4": "'",
    "\u2010": "-", "\u2212": "-", "``": '"', "''": '"',
}


# The Debian packages that scripts/setup.sh and training/setup.sh install.
# With their dependencies they are on every machine that ran the set-up; the
# rest of /usr/share/doc depends on the machine's image (two machines set up
# from different images gave different held-out pages from one command).
# The font packages installed later for more faces (fonts.EXTRA_FONT_PACKAGES)
# are left out of this list on purpose: their files would add new paragraphs
# and move the held-out texts.
# Installed by scripts/setup.sh for the command's tests (pdftotext reads the
# searchable PDF back); left out of the text list for the same reason as the
# extra font packages.
COMMAND_PACKAGES = ("poppler-utils",)

SETUP_PACKAGES = (
    "build-essential", "pkg-config", "libonnxruntime-dev", "libopencv-dev", "nlohmann-json3-dev",
    "libgtest-dev", "tesseract-ocr", "tesseract-ocr-eng", "tesseract-ocr-vie",
    "fonts-dejavu-core", "fonts-dejavu-extra", "fonts-liberation", "fonts-freefont-ttf", "fonts-noto-core",
    "fonts-noto-mono", "fonts-crosextra-carlito", "fonts-crosextra-caladea", "fonts-urw-base35",
    "fonts-open-sans", "fonts-lato", "fonts-roboto-unhinted", "fonts-texgyre", "wamerican", "man-db",
)

# The third list of English prose: the training split's paragraphs that come
# from files of the set-up's packages. The selection sets draw on it, so that
# they are the same on every machine that ran the set-up (drawn from the
# whole training split they came out with other lines on another machine);
# training keeps drawing on the whole split.
SETUP_TRAIN = "train-setup"


def _package_closure(roots: Sequence[str]) -> List[str]:
    """`roots` and everything they depend on (hard dependencies only), by name."""
    cmd = ["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests", "--no-conflicts",
           "--no-breaks", "--no-replaces", "--no-enhances", *roots]
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return []
    # Package names stand alone on a line; their dependencies are indented, and
    # virtual packages come in angle brackets.
    return sorted({ln.strip() for ln in out.splitlines() if ln.strip() and not ln.startswith((" ", "<"))})


def _owned_files(packages: Sequence[str], info_dir: str = "/var/lib/dpkg/info") -> Set[str]:
    """The files that dpkg installed for the given packages (those not installed add nothing)."""
    owned: Set[str] = set()
    for name in packages:
        for listing in glob.glob(os.path.join(info_dir, f"{name}.list")) + \
                glob.glob(os.path.join(info_dir, f"{name}:*.list")):
            with open(listing, encoding="utf-8", errors="replace") as f:
                owned.update(line.rstrip("\n") for line in f)
    return owned


def _held_out(path: str) -> bool:
    # One file in ten goes to the held-out split, decided by its path alone.
    return hashlib.sha1(path.encode()).digest()[0] % 10 == 0


def _read(path: str, limit: int = 400_000) -> str:
    opener = gzip.open if path.endswith(".gz") else open
    try:
        with opener(path, "rb") as f:
            data = f.read(limit)
    except (OSError, EOFError):
        return ""
    return data.decode("utf-8", errors="replace")


_TROFF_FONT = re.compile(r"\\f(\[[^\]]*\]|\(..|.)")
_TROFF_ESC = re.compile(r"\\(\(..|\[[^\]]*\]|\*\(..|\*\[[^\]]*\]|\*.|[&|^%:])")


def _man_to_text(src: str) -> str:
    out = []
    for line in src.splitlines():
        if line.startswith(('.\\"', "'\\\"")):
            continue
        if line.startswith("."):
            parts = line.split(None, 1)
            macro = parts[0]
            # Macros whose argument is running text: keep the text.
            if macro in (".B", ".I", ".BR", ".IR", ".RB", ".RI", ".BI", ".IB", ".SM", ".SB") and len(parts) > 1:
                line = parts[1].replace('"', "")
            elif macro in (".PP", ".P", ".LP", ".TP", ".IP", ".SH", ".SS", ".br", ".sp"):
                out.append("")
                continue
            else:
                continue
        line = _TROFF_FONT.sub("", line)
        line = line.replace("\\-", "-").replace("\\e", "\\").replace("\\ ", " ").replace("\\(aq", "'")
        line = _TROFF_ESC.sub("", line)
        out.append(line)
    return "\n".join(out)


def _clean(text: str) -> str:
    for a, b in _REPLACEMENTS.items():
        text = text.replace(a, b)
    return text


def _paragraphs(text: str) -> List[str]:
    paras = []
    for block in re.split(r"\n\s*\n", text):
        words = block.split()
        if len(words) < 4:
            continue
        para = " ".join(words)
        # Drop ASCII art, long runs of punctuation and non-ASCII prose.
        if any(ch not in PRINTABLE for ch in para):
            continue
        letters = sum(ch.isalpha() for ch in para)
        if letters < 0.6 * len(para) or re.search(r"([-=*#_~.])\1{3,}", para):
            continue
        paras.append(para[:2000])
    return paras


def prose_files() -> List[str]:
    """The machine's English prose files, in the order the corpus reads them."""
    files: List[str] = []
    for pat in ("/usr/share/doc/*/README*", "/usr/share/doc/*/NEWS*", "/usr/share/doc/*/changelog*",
                "/usr/share/doc/*/copyright", "/usr/share/doc/*/*.txt", "/usr/share/doc/*/*.md"):
        files.extend(glob.glob(pat))
    mans = []
    for sec in ("1", "5", "7", "8"):
        mans.extend(glob.glob(f"/usr/share/man/man{sec}/*.gz"))
    return sorted(set(files)) + sorted(mans)


@functools.lru_cache(maxsize=1)
def setup_files() -> FrozenSet[str]:
    """The files dpkg installed for SETUP_PACKAGES and what they depend on;
    empty where apt or dpkg's file lists are not available."""
    return frozenset(_owned_files(_package_closure(SETUP_PACKAGES)))


def _thinned(path: str) -> bool:
    # One command-line tool ships thousands of near-identical pages; keep a
    # thin slice of them so they do not drown the rest.
    return os.path.basename(path).startswith("gcloud") and hashlib.sha1(path.encode()).digest()[1] % 40 != 0


def _file_paragraphs(path: str) -> List[str]:
    text = _read(path)
    if "/man/" in path:
        text = _man_to_text(text)
    return _paragraphs(_clean(text))


def _collect(paths: Iterable[str], seen: Set[str]) -> List[str]:
    """The paragraphs of `paths` in order, each once: a paragraph whose first
    200 characters are in `seen` is dropped, and every kept one joins it."""
    out = []
    for path in paths:
        if _thinned(path):
            continue
        for para in _file_paragraphs(path):
            key = para[:200]
            if key not in seen:
                seen.add(key)
                out.append(para)
    return out


def split_corpus(paths: Sequence[str], owned: Set[str]) -> Dict[str, List[str]]:
    """The training and held-out paragraphs of `paths`. Held-out files come
    from `owned` alone (every held-out file when `owned` is empty); a held-out
    file outside it serves neither split. Training takes every training file."""
    seen: Set[str] = set()
    # Held-out files first, so that a paragraph found in both a held-out and a
    # training file stays held out and training never sees it.
    heldout = _collect((p for p in paths if _held_out(p) and (not owned or p in owned)), seen)
    train = _collect((p for p in paths if not _held_out(p)), seen)
    return {"train": train, "heldout": heldout}


def setup_training_paragraphs(paths: Sequence[str], owned: Set[str], heldout: Sequence[str]) -> List[str]:
    """The paragraphs of the training files among `paths` that are in `owned`,
    less those of the held-out split (`heldout`, as split_corpus gives it).
    Each comes once, first from the first owned file that has it, so no file
    outside `owned` decides what the list holds or in what order."""
    return _collect((p for p in paths if not _held_out(p) and p in owned), {p[:200] for p in heldout})


def build_corpus() -> Dict[str, List[str]]:
    """Paragraphs per split ("train", "heldout"), cached under ~/.cache/ozmi-training."""
    # "-2": held-out prose now comes from the set-up's packages only.
    cache = os.path.join(CACHE_DIR, "corpus_en-2.json")
    if os.path.exists(cache):
        with open(cache) as f:
            return json.load(f)
    owned = setup_files()
    if not owned:
        print("texts: dpkg's file lists are not available; held-out prose comes from every held-out "
              "file, so it depends on this machine", file=sys.stderr)
    corpus = split_corpus(prose_files(), owned)
    write_json_atomic(cache, corpus)
    return corpus


def setup_corpus() -> List[str]:
    """SETUP_TRAIN's paragraphs, cached under ~/.cache/ozmi-training beside
    the corpus, whose file and lists stay as training has always read them."""
    cache = os.path.join(CACHE_DIR, "corpus_en_setup-1.json")
    if os.path.exists(cache):
        with open(cache) as f:
            return json.load(f)[SETUP_TRAIN]
    owned = setup_files()
    if not owned:
        # Not cached: the training list is at hand, and a later run with the
        # lists available should not find this one's answer.
        print("texts: dpkg's file lists are not available; selection prose comes from every training "
              "file, so the selection sets depend on this machine", file=sys.stderr)
        return build_corpus()["train"]
    paras = setup_training_paragraphs(prose_files(), owned, build_corpus()["heldout"])
    write_json_atomic(cache, {SETUP_TRAIN: paras})
    return paras


def english_paragraphs(split: str) -> List[str]:
    """The English prose of "train", "heldout" or SETUP_TRAIN."""
    return setup_corpus() if split == SETUP_TRAIN else build_corpus()[split]


def write_json_atomic(path: str, obj) -> None:
    """Write `obj` as JSON to `path` by way of a temporary file in the same
    folder, renamed over it when complete. Several runs started at once on a
    machine without the cache all build the corpus; with a plain write, one
    of them read the 48 MB file another had only half written and failed
    with a JSON error (two evaluation sets started side by side)."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    tmp = f"{path}.{os.getpid()}.tmp"
    try:
        with open(tmp, "w") as f:
            json.dump(obj, f)
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.remove(tmp)


def _dict_words() -> List[str]:
    try:
        with open("/usr/share/dict/words", encoding="utf-8", errors="replace") as f:
            words = [w.strip() for w in f if w.strip() and "'" not in w]
    except OSError:
        words = []
    return [w for w in words if all(ch in PRINTABLE for ch in w)]


def _vi_sentences() -> List[str]:
    with open(VI_SENTENCES, encoding="utf-8") as f:
        return [line.strip() for line in f if line.strip()]


MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August",
          "September", "October", "November", "December"]
DAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]
STREET_TYPES = ["Street", "St.", "Avenue", "Ave.", "Road", "Rd.", "Lane", "Blvd.", "Drive", "Dr.", "Way", "Court", "Pl."]
ABBREVS = ["Dr.", "Mr.", "Mrs.", "Ms.", "Inc.", "Ltd.", "Co.", "Corp.", "No.", "Qty", "Ref.", "etc.", "e.g.", "i.e.",
           "approx.", "Dept.", "Tel.", "Fax", "Attn:", "P.O. Box", "VAT", "Jr.", "Sr.", "vs.", "Fig.", "p.", "pp."]
RECEIPT_WORDS = ["Subtotal", "TOTAL", "Total", "Tax", "VAT", "Cash", "Change", "Card", "Discount", "Tip",
                 "Balance due", "Amount", "Invoice", "Receipt", "Order", "Item", "Price", "Qty", "Date", "Time",
                 "Thank you!", "Customer copy", "Paid", "Due date", "Account No.", "Page"]
UNITS = ["kg", "g", "mg", "lb", "oz", "km", "m", "cm", "mm", "in", "ft", "L", "ml", "%", "MB", "GB", "kWh", "V", "W"]
CURRENCIES = ["$", "EUR ", "USD ", "GBP ", "", "", "CHF "]


class TextSampler:
    """Strings for one line, deterministic by seed. `lang` is "en" or "vi"."""

    def __init__(self, split: str, lang: str = "en", seed: int = 0):
        self.rng = random.Random(seed)
        self.lang = lang
        self.split = split
        if lang == "en":
            self.paras = english_paragraphs(split)
        else:
            sents = _vi_sentences()
            # Held-out Vietnamese: every tenth sentence, by position in the file.
            self.paras = [s for i, s in enumerate(sents) if (i % 10 == 0) == (split == "heldout")]
        words = _dict_words()
        # Dictionary words are split the same way as prose, by a hash of the word.
        self.words = [w for w in words if (hashlib.sha1(w.encode()).digest()[0] % 10 == 0) == (split == "heldout")]
        self.capwords = [w for w in self.words if w[:1].isupper()] or ["Springfield"]

    # ---- prose ---------------------------------------------------------
    def prose(self, max_chars: int) -> str:
        """A run of consecutive words from a random paragraph, at most max_chars long."""
        rng = self.rng
        for _ in range(20):
            words = rng.choice(self.paras).split()
            start = rng.randrange(len(words))
            # Half of the runs start at a sentence start, as lines of a page do.
            if rng.random() < 0.3:
                start = 0
            out: List[str] = []
            n = 0
            for w in words[start:]:
                if n + len(w) + (1 if out else 0) > max_chars:
                    break
                out.append(w)
                n += len(w) + (1 if len(out) > 1 else 0)
            if out:
                return " ".join(out)
        return self.rng.choice(self.words)[:max_chars] or "text"

    def paragraph(self) -> str:
        return self.rng.choice(self.paras)

    # ---- everyday strings ----------------------------------------------
    def number(self) -> str:
        r = self.rng
        k = r.random()
        if k < 0.3:
            return str(r.randint(0, 99999))
        if k < 0.6:
            return f"{r.uniform(0, 10000):,.2f}"
        if k < 0.8:
            return f"{r.uniform(0, 100):.{r.randint(1, 3)}f}"
        return f"{r.randint(1, 999)}{r.choice(UNITS) if r.random() < 0.7 else ''}"

    def price(self) -> str:
        r = self.rng
        cur = r.choice(CURRENCIES)
        v = r.choice([r.uniform(0, 20), r.uniform(0, 200), r.uniform(0, 5000)])
        s = f"{v:,.2f}" if r.random() < 0.8 else f"{v:.2f}".replace(".", ",")
        if r.random() < 0.15:
            s = "-" + s
        return (cur + s) if r.random() < 0.8 else (s + " " + r.choice(["EUR", "USD", "$"]))

    def date(self) -> str:
        r = self.rng
        y, m, d = r.randint(1950, 2035), r.randint(1, 12), r.randint(1, 28)
        fmt = r.randrange(8)
        if fmt == 0:
            return f"{y:04d}-{m:02d}-{d:02d}"
        if fmt == 1:
            return f"{d:02d}/{m:02d}/{y:04d}"
        if fmt == 2:
            return f"{m}/{d}/{y % 100:02d}"
        if fmt == 3:
            return f"{MONTHS[m - 1]} {d}, {y}"
        if fmt == 4:
            return f"{d} {MONTHS[m - 1][:3]} {y}"
        if fmt == 5:
            return f"{DAYS[r.randrange(7)]}, {d} {MONTHS[m - 1]}"
        if fmt == 6:
            return f"{d:02d}.{m:02d}.{y}"
        return f"{r.randint(0, 23):02d}:{r.randint(0, 59):02d}" + (f":{r.randint(0, 59):02d}" if r.random() < 0.3 else "")

    def code(self) -> str:
        r = self.rng
        letters = string.ascii_uppercase
        fmt = r.randrange(7)
        if fmt == 0:
            return f"{r.choice(['INV', 'PO', 'REF', 'SKU', 'ID', 'NO', 'ORD'])}-{r.randint(100, 9999999)}"
        if fmt == 1:
            return "".join(r.choice(letters + string.digits) for _ in range(r.randint(4, 12)))
        if fmt == 2:
            return f"#{r.randint(1, 999999)}"
        if fmt == 3:
            return f"{r.choice(letters)}{r.choice(letters)}{r.randint(10, 99)} {r.randint(1, 9)}{r.choice(letters)}{r.choice(letters)}"
        if fmt == 4:
            return "-".join(str(r.randint(1000, 9999)) for _ in range(r.randint(2, 4)))
        if fmt == 5:
            return f"{r.choice(self.words).lower()}.{r.choice(['com', 'org', 'net', 'io'])}/{r.choice(self.words).lower()}"
        return f"{r.choice(self.words).lower()}{r.choice(['.', '_', ''])}{r.choice(self.words).lower()}@{r.choice(self.words).lower()}.{r.choice(['com', 'org', 'net'])}"

    def phone(self) -> str:
        r = self.rng
        fmt = r.randrange(4)
        if fmt == 0:
            return f"({r.randint(200, 999)}) {r.randint(200, 999)}-{r.randint(0, 9999):04d}"
        if fmt == 1:
            return f"+{r.randint(1, 99)} {r.randint(10, 999)} {r.randint(100, 999)} {r.randint(1000, 9999)}"
        if fmt == 2:
            return f"Tel. {r.randint(100, 999)}-{r.randint(100, 999)}-{r.randint(1000, 9999)}"
        return f"{r.randint(100, 999)}.{r.randint(100, 999)}.{r.randint(1000, 9999)}"

    def address(self) -> str:
        r = self.rng
        fmt = r.randrange(4)
        name = r.choice(self.capwords)
        if fmt == 0:
            return f"{r.randint(1, 9999)} {name} {r.choice(STREET_TYPES)}"
        if fmt == 1:
            return f"{r.choice(self.capwords)}, {r.choice(['CA', 'NY', 'TX', 'IL', 'WA', 'MA', 'OR'])} {r.randint(10000, 99999)}"
        if fmt == 2:
            return f"Apt {r.randint(1, 40)}{r.choice('ABCDEF')}, {r.randint(1, 999)} {name} {r.choice(STREET_TYPES)}"
        return f"P.O. Box {r.randint(1, 9999)}, {r.choice(self.capwords)}"

    def label(self) -> str:
        r = self.rng
        k = r.random()
        if k < 0.25:
            return r.choice(RECEIPT_WORDS)
        if k < 0.45:
            return f"{r.choice(RECEIPT_WORDS)}: {r.choice([self.price(), self.number(), self.date(), self.code()])}"
        if k < 0.6:
            return f"{r.choice(ABBREVS)} {r.choice(self.capwords)}"
        if k < 0.8:
            w = " ".join(r.choice(self.words) for _ in range(r.randint(1, 3)))
            return w.upper() if r.random() < 0.4 else w.capitalize()
        return f"{r.randint(1, 20)} x {r.choice(self.words)}"

    def everyday(self) -> str:
        r = self.rng
        return r.choice([self.number, self.price, self.date, self.code, self.phone, self.address, self.label])()

    def line(self, max_chars: int) -> str:
        """One line of mixed content: mostly prose, some everyday strings, some mixed."""
        r = self.rng
        k = r.random()
        if self.lang == "vi":
            if k < 0.85:
                return self.prose(max_chars)
            return self.everyday()[:max_chars]
        if k < 0.6:
            s = self.prose(max_chars)
        elif k < 0.85:
            s = self.everyday()
        else:
            parts = [self.prose(max(4, max_chars // 3)), self.everyday()]
            r.shuffle(parts)
            s = " ".join(parts)
        if r.random() < 0.05:
            s = s.upper()
        return s[:max_chars].strip() or "0"
