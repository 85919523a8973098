"""The command's document outputs, end to end on the test weights: every
line reads "Vệ" ("vi") or "AB" ("en") with the box of its bar, so that
texts, pages and boxes can be checked exactly."""
from __future__ import annotations

import json
import re
import shutil
import subprocess
from pathlib import Path

import pytest
from lxml import etree

from bindings.support import LOWER_BOX, UPPER_BOX
from ozmi.formats import TSV_COLUMNS
from python.documents import ONE_LINE, TWO_LINES, draw, make_pdf, run

SCHEMA_DIR = Path(__file__).resolve().parent / "schema"
XHTML = "{http://www.w3.org/1999/xhtml}"
VE = "V\u1ec7"


def bbox(box: list) -> str:
    return "bbox {} {} {} {}".format(box[0][0], box[0][1], box[2][0], box[2][1])


def test_text_blocks_and_pages(capsys: pytest.CaptureFixture[str], engine_weights: Path, two_page_pdf: Path,
                               image_file: Path) -> None:
    # The two bars of page 2 are 5 pixels apart and overlap: one block of two lines.
    status, out, err = run(capsys, two_page_pdf, image_file, "--weights", engine_weights, "--format", "text",
                           "--dpi", "72")
    assert (status, err) == (0, "")
    assert out == f"{VE}\n\f{VE}\n{VE}\n\f{VE}\n"
    # The plain list: lines only, whatever the pages.
    assert run(capsys, two_page_pdf, "--weights", engine_weights, "--lang", "en", "--dpi", "72") == \
        (0, "AB\nAB\nAB\n", "")


def test_jsonl_records(capsys: pytest.CaptureFixture[str], engine_weights: Path, two_page_pdf: Path) -> None:
    status, out, err = run(capsys, two_page_pdf, "--weights", engine_weights, "--format", "jsonl", "--dpi", "72")
    assert (status, err) == (0, "")
    records = [json.loads(line) for line in out.splitlines()]
    assert [(r["page"], r["block"], r["paragraph"], r["line"], r["text"], r["box"]) for r in records] == [
        (1, 1, 1, 1, VE, [list(p) for p in UPPER_BOX]),
        (2, 1, 1, 1, VE, [list(p) for p in UPPER_BOX]),
        (2, 1, 1, 2, VE, [list(p) for p in LOWER_BOX]),
    ]
    assert {r["image"] for r in records} == {str(two_page_pdf)} and {r["confidence"] for r in records} == {1.0}


def test_tsv_has_tesseracts_columns(capsys: pytest.CaptureFixture[str], engine_weights: Path,
                                    two_page_pdf: Path) -> None:
    status, out, err = run(capsys, two_page_pdf, "--weights", engine_weights, "--format", "tsv", "--dpi", "72",
                           "--lang", "en")
    assert (status, err) == (0, "")
    rows = [line.split("\t") for line in out.splitlines()]
    assert rows[0] == ["level", "page_num", "block_num", "par_num", "line_num", "word_num", "left", "top", "width",
                       "height", "conf", "text"] == list(TSV_COLUMNS)
    assert rows[1:] == [
        ["1", "1", "0", "0", "0", "0", "0", "0", "128", "64", "-1", ""],
        ["2", "1", "1", "0", "0", "0", "14", "14", "91", "21", "-1", ""],
        ["3", "1", "1", "1", "0", "0", "14", "14", "91", "21", "-1", ""],
        ["4", "1", "1", "1", "1", "0", "14", "14", "91", "21", "-1", ""],
        ["5", "1", "1", "1", "1", "1", "14", "14", "91", "21", "75.00", "AB"],
        ["1", "2", "0", "0", "0", "0", "0", "0", "128", "64", "-1", ""],
        ["2", "2", "1", "0", "0", "0", "4", "14", "101", "41", "-1", ""],
        ["3", "2", "1", "1", "0", "0", "4", "14", "101", "41", "-1", ""],
        ["4", "2", "1", "1", "1", "0", "14", "14", "91", "21", "-1", ""],
        ["5", "2", "1", "1", "1", "1", "14", "14", "91", "21", "75.00", "AB"],
        ["4", "2", "1", "1", "2", "0", "4", "34", "61", "21", "-1", ""],
        ["5", "2", "1", "1", "2", "1", "4", "34", "61", "21", "75.00", "AB"],
    ]


def test_hocr_is_xhtml_with_the_hocr_classes(capsys: pytest.CaptureFixture[str], engine_weights: Path,
                                             two_page_pdf: Path) -> None:
    status, out, err = run(capsys, two_page_pdf, "--weights", engine_weights, "--format", "hocr", "--dpi", "72")
    assert (status, err) == (0, "")
    root = etree.fromstring(out.encode("utf-8"))  # an XML parser: XHTML must be well-formed XML
    assert root.tag == f"{XHTML}html"
    assert root.getroottree().docinfo.public_id == "-//W3C//DTD XHTML 1.0 Transitional//EN"

    def by_class(name: str) -> list:
        return root.findall(f".//*[@class='{name}']")

    pages = by_class("ocr_page")
    assert [p.get("title") for p in pages] == [f'image "{two_page_pdf}"; bbox 0 0 128 64; ppageno {n}; scan_res 72 72'
                                               for n in (0, 1)]
    assert [len(p.findall(f".//*[@class='ocr_line']")) for p in pages] == [1, 2]
    assert len(by_class("ocr_carea")) == 2 and len(by_class("ocr_par")) == 2
    lines = by_class("ocr_line")
    assert [line.get("title") for line in lines] == [f"{bbox(UPPER_BOX)}; x_wconf 100", f"{bbox(UPPER_BOX)}; x_wconf 100",
                                                     f"{bbox(LOWER_BOX)}; x_wconf 100"]
    assert ["".join(line.itertext()) for line in lines] == [VE] * 3
    ids = [element.get("id") for element in root.iter() if element.get("id")]
    assert len(ids) == len(set(ids))
    for element in by_class("ocr_carea") + by_class("ocr_par"):
        assert re.fullmatch(r"bbox \d+ \d+ \d+ \d+", element.get("title"))


def alto_schema() -> etree.XMLSchema:
    """The ALTO 4.2 schema shipped with the tests; its import of the XLink
    schema, named by its web address, is answered with the shipped copy."""
    class Local(etree.Resolver):
        def resolve(self, url, public_id, context):  # noqa: ANN001
            if url.endswith("xlink.xsd"):
                return self.resolve_filename(str(SCHEMA_DIR / "xlink.xsd"), context)
            return None

    parser = etree.XMLParser(no_network=True)
    parser.resolvers.add(Local())
    return etree.XMLSchema(etree.parse(str(SCHEMA_DIR / "alto-4-2.xsd"), parser))


@pytest.mark.parametrize("inputs", ["one", "two"])
def test_alto_validates_against_its_schema(capsys: pytest.CaptureFixture[str], engine_weights: Path,
                                           two_page_pdf: Path, image_file: Path, tmp_path: Path, inputs: str) -> None:
    out = tmp_path / "out.xml"
    sources = [two_page_pdf] + ([image_file] if inputs == "two" else [])
    assert run(capsys, *sources, "--weights", engine_weights, "--format", "alto", "--dpi", "72", "-o", out) == \
        (0, "", "")
    document = etree.parse(str(out))
    schema = alto_schema()
    assert schema.validate(document), schema.error_log
    ns = {"a": "http://www.loc.gov/standards/alto/ns-v4#"}
    strings = document.findall(".//a:String", ns)
    assert [s.get("CONTENT") for s in strings] == [VE] * (4 if inputs == "two" else 3)
    assert [(s.get("HPOS"), s.get("VPOS"), s.get("WIDTH"), s.get("HEIGHT")) for s in strings[:3]] == \
        [("14", "14", "91", "21")] * 2 + [("4", "34", "61", "21")]
    assert len(document.findall(".//a:Page", ns)) == len(sources) + 1
    names = document.findall(".//a:fileName", ns)
    assert [n.text for n in names] == ([str(two_page_pdf)] if inputs == "one" else [])


def test_the_schema_rejects_what_is_not_alto(tmp_path: Path) -> None:
    # The validation above means something only if the schema refuses a wrong file.
    wrong = etree.fromstring(b'<alto xmlns="http://www.loc.gov/standards/alto/ns-v4#"><Layout><Page ID="p1"/>'
                             b'</Layout></alto>')  # a Page without its required PHYSICAL_IMG_NR
    assert not alto_schema().validate(wrong)


def pdftotext(path: Path, page: int) -> str:
    done = subprocess.run(["pdftotext", "-f", str(page), "-l", str(page), "-enc", "UTF-8", str(path), "-"],
                          capture_output=True, check=True, timeout=60)
    return done.stdout.decode("utf-8")


def test_searchable_pdf(capsys: pytest.CaptureFixture[str], engine_weights: Path, two_page_pdf: Path,
                        tmp_path: Path) -> None:
    out = tmp_path / "out.pdf"
    assert run(capsys, two_page_pdf, "--weights", engine_weights, "--format", "pdf", "-o", out, "--dpi", "144") == \
        (0, "", "")
    # The recognised text of each page comes back from its page, Vietnamese letters included.
    assert [pdftotext(out, n).split() for n in (1, 2)] == [[VE], [VE, VE]]
    # Each page holds its image at the resolution it was read at (2 x 128 by 2 x 64 pixels at 144 dpi)
    # and keeps the page size of the input (128 x 64 points).
    listing = subprocess.run(["pdfimages", "-list", str(out)], capture_output=True, text=True, check=True).stdout
    sizes = [tuple(line.split()[3:5]) for line in listing.splitlines()[2:]]
    assert sizes == [("256", "128"), ("256", "128")]
    info = subprocess.run(["pdfinfo", str(out)], capture_output=True, text=True, check=True).stdout
    assert re.search(r"Page size:\s+128 x 64 pts", info) and re.search(r"Pages:\s+2", info)
    # The text is there to be found, not seen: every text object is drawn in render mode 3 (invisible).
    import pypdfium2 as pdfium
    import pypdfium2.raw as raw

    document = pdfium.PdfDocument(str(out))
    modes = [raw.FPDFTextObj_GetTextRenderMode(obj.raw) for page in document
             for obj in page.get_objects(filter=[raw.FPDF_PAGEOBJ_TEXT])]
    document.close()
    assert modes == [raw.FPDF_TEXTRENDERMODE_INVISIBLE] * 3


def test_several_formats_into_a_folder(capsys: pytest.CaptureFixture[str], engine_weights: Path,
                                       two_page_pdf: Path, image_file: Path, tmp_path: Path) -> None:
    folder = tmp_path / "results"
    second = tmp_path / "again"
    second.mkdir()
    twin = shutil.copy(image_file, second / image_file.name)  # the same name in another folder
    assert run(capsys, two_page_pdf, image_file, twin, "--weights", engine_weights, "--format",
               "text,jsonl,tsv,hocr,alto,pdf", "--out-dir", folder, "--dpi", "72") == (0, "", "")
    names = sorted(p.name for p in folder.iterdir())
    assert names == sorted(f"{stem}.{ext}" for stem in ("doc", "one", "one-2")
                           for ext in ("txt", "jsonl", "tsv", "hocr", "xml", "pdf"))
    assert (folder / "doc.txt").read_text(encoding="utf-8") == f"{VE}\n\f{VE}\n{VE}\n"
    assert (folder / "one-2.txt").read_text(encoding="utf-8") == f"{VE}\n"


def test_preview(capsys: pytest.CaptureFixture[str], engine_weights: Path, two_page_pdf: Path,
                 tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    from PIL import Image

    out = tmp_path / "look.png"
    assert run(capsys, two_page_pdf, "--weights", engine_weights, "--preview", out, "--dpi", "72") == \
        (0, f"{VE}\n{VE}\n{VE}\n", "")
    assert not out.exists()
    for number in (1, 2):
        with Image.open(tmp_path / f"look-{number}.png") as sheet:
            assert sheet.size == (256, 64)
            rgb = sheet.convert("RGB")
            # The box outline on the page, on the left, in the first block's colour ...
            assert rgb.getpixel((50, 14)) == (220, 30, 30)
            # ... and dark text written into the same box on the right.
            assert rgb.crop((128 + 14, 15, 128 + 105, 35)).convert("L").getextrema()[0] < 100

    # Without a font for the Vietnamese letters the preview is still drawn, with a warning.
    import ozmi.fonts
    monkeypatch.setattr(ozmi.fonts, "CANDIDATES", ())
    ozmi.fonts.unicode_font.cache_clear()
    try:
        single = tmp_path / "single.png"
        status, _, err = run(capsys, tmp_path / "look-1.png", "--weights", engine_weights, "--preview", single)
        assert status == 0 and single.is_file()
        assert err.startswith("ozmi: warning: no font with the Vietnamese letters is installed")
    finally:
        ozmi.fonts.unicode_font.cache_clear()


def test_annotated_pages_of_a_pdf(capsys: pytest.CaptureFixture[str], engine_weights: Path, two_page_pdf: Path,
                                  tmp_path: Path) -> None:
    assert run(capsys, two_page_pdf, "--weights", engine_weights, "--annotate", "--dpi", "72")[0] == 0
    assert sorted(p.name for p in tmp_path.glob("*_annotated.png")) == ["doc-1_annotated.png", "doc-2_annotated.png"]
    assert run(capsys, two_page_pdf, "--weights", engine_weights, "--annotate", tmp_path / "mine.png")[0] == 0
    assert (tmp_path / "mine-1.png").is_file() and (tmp_path / "mine-2.png").is_file()


def test_layout_switch(capsys: pytest.CaptureFixture[str], engine_weights: Path, tmp_path: Path) -> None:
    # Two columns of two lines each (wide ones: narrow columns that pair up
    # row by row are a table): the engine reads across, the layout down each column.
    image = tmp_path / "columns.png"
    draw([(8, 10, 228, 20), (280, 10, 500, 20), (8, 40, 228, 50), (280, 40, 500, 50)], size=(512, 96)).save(image)

    def lefts(*options: str) -> list:
        status, out, _ = run(capsys, image, "--weights", engine_weights, "--format", "jsonl", *options)
        assert status == 0
        return [json.loads(line)["box"][0][0] < 256 for line in out.splitlines()]

    assert lefts() == [True, True, False, False]
    assert lefts("--no-layout") == [True, False, True, False]
    status, out, _ = run(capsys, image, "--weights", engine_weights, "--json", "--layout")
    assert [json.loads(line)["box"][0][0] < 256 for line in out.splitlines()] == [True, True, False, False]


def test_pages_option(capsys: pytest.CaptureFixture[str], engine_weights: Path, two_page_pdf: Path) -> None:
    status, out, _ = run(capsys, two_page_pdf, "--weights", engine_weights, "--format", "jsonl", "--pages", "2")
    assert status == 0 and {json.loads(line)["page"] for line in out.splitlines()} == {2}


def test_a_page_without_text(capsys: pytest.CaptureFixture[str], engine_weights: Path, tmp_path: Path) -> None:
    pdf = make_pdf(tmp_path / "blank.pdf", [[], TWO_LINES])
    assert run(capsys, pdf, "--weights", engine_weights, "--format", "text", "--dpi", "72") == \
        (0, f"\f{VE}\n{VE}\n", "")
    status, out, _ = run(capsys, pdf, "--weights", engine_weights, "--format", "hocr", "--dpi", "72")
    assert status == 0 and len(etree.fromstring(out.encode()).findall(f".//{XHTML}div[@class='ocr_page']")) == 2
