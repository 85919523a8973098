"""Text outputs of the command: plain text, JSON lines, Tesseract's TSV,
hOCR and ALTO. Each format is a `TextFormat`: a head, the text of one
document and a tail, so that several documents go into one stream or file.

The engine reads whole lines, not words: where a format has words (TSV's
level 5, hOCR's ocrx_word, ALTO's String) each line is one word with the
line's box, text and confidence.
"""
from __future__ import annotations

import json
import os
import re
from typing import List, Tuple
from xml.sax.saxutils import escape, quoteattr

from ozmi.document import Document, Line, Page, bbox_of



def _version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("ozmi")
    except PackageNotFoundError:  # run from the source tree
        return "0.1.0"


VERSION = _version()

# Characters XML 1.0 cannot carry at all; a recognised text never should hold
# them, but a file must stay well-formed whatever the models return.
_NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff\ud800-\udfff]")


def _xml_text(text: str) -> str:
    return escape(_NOT_XML.sub("\ufffd", text))


def _xml_attr(text: str) -> str:
    return quoteattr(_NOT_XML.sub("\ufffd", text))


def shown_name(document: Document) -> str:
    """The input's name as text: bytes of the file system that are not UTF-8 become U+FFFD."""
    return os.fsencode(document.source).decode("utf-8", "replace")


class TextFormat:
    name = ""
    extension = ""

    def head(self) -> str:
        return ""

    def body(self, document: Document, first: bool) -> str:
        raise NotImplementedError

    def tail(self) -> str:
        return ""


class LinesFormat(TextFormat):
    """The engine's plain list: one line of text per region, nothing between pages."""

    name, extension = "lines", ".txt"

    def body(self, document: Document, first: bool) -> str:
        return "".join(line.text + "\n" for page in document.pages for _, _, _, line in page.ordered_lines())


class PlainFormat(TextFormat):
    """Lines in reading order; a blank line between blocks, a form feed between pages."""

    name, extension = "text", ".txt"

    def body(self, document: Document, first: bool) -> str:
        pages = []
        for page in document.pages:
            blocks = ["\n".join(line.text for paragraph in block.paragraphs for line in paragraph.lines)
                      for block in page.reading_blocks()]
            pages.append("\n\n".join(blocks) + ("\n" if blocks else ""))
        return ("" if first else "\f") + "\f".join(pages)


class JsonLinesFormat(TextFormat):
    """One JSON object per line: image, page, block, paragraph, line, text, confidence, box."""

    name, extension = "jsonl", ".jsonl"

    def body(self, document: Document, first: bool) -> str:
        name = shown_name(document)
        out = []
        for page in document.pages:
            for b, p, index, line in page.ordered_lines():
                record = {"image": name, "page": page.number, "block": b + 1, "paragraph": p + 1, "line": index + 1,
                          "text": line.text, "confidence": line.confidence, "box": [list(pt) for pt in line.box]}
                out.append(json.dumps(record, ensure_ascii=False) + "\n")
        return "".join(out)


TSV_COLUMNS = ("level", "page_num", "block_num", "par_num", "line_num", "word_num",
               "left", "top", "width", "height", "conf", "text")


class TsvFormat(TextFormat):
    """Tesseract's TSV: levels 1 page, 2 block, 3 paragraph, 4 line, 5 word; conf -1 above the word level."""

    name, extension = "tsv", ".tsv"

    def __init__(self) -> None:
        self.page_count = 0

    def head(self) -> str:
        return "\t".join(TSV_COLUMNS) + "\n"

    def body(self, document: Document, first: bool) -> str:
        rows: List[Tuple[object, ...]] = []

        def row(level: int, numbers: Tuple[int, int, int, int, int], box: Tuple[int, int, int, int],
                conf: str = "-1", text: str = "") -> None:
            left, top, right, bottom = box
            rows.append((level, *numbers, left, top, right - left, bottom - top, conf, text))

        for page in document.pages:
            self.page_count += 1
            n = self.page_count
            row(1, (n, 0, 0, 0, 0), (0, 0, page.width, page.height))
            for b, block in enumerate(page.reading_blocks(), 1):
                row(2, (n, b, 0, 0, 0), bbox_of(block.lines))
                for p, paragraph in enumerate(block.paragraphs, 1):
                    row(3, (n, b, p, 0, 0), bbox_of(paragraph.lines))
                    for i, line in enumerate(paragraph.lines, 1):
                        row(4, (n, b, p, i, 0), line.bbox)
                        # Tabs and line breaks would break the columns.
                        text = re.sub(r"[\t\r\n]", " ", line.text)
                        row(5, (n, b, p, i, 1), line.bbox, f"{line.confidence * 100:.2f}", text)
        return "".join("\t".join(str(value) for value in r) + "\n" for r in rows)


def _bbox(box: Tuple[int, int, int, int]) -> str:
    return "bbox {} {} {} {}".format(*box)


def _wconf(line: Line) -> str:
    return f"x_wconf {max(0, min(100, round(line.confidence * 100)))}"


class HocrFormat(TextFormat):
    """hOCR 1.2 as XHTML 1.0: ocr_page, ocr_carea (block), ocr_par, ocr_line, ocrx_word."""

    name, extension = "hocr", ".hocr"

    def __init__(self, lang: str = "vi") -> None:
        self.lang = lang
        self.page_count = 0

    def head(self) -> str:
        return ('<?xml version="1.0" encoding="UTF-8"?>\n'
                '<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN"\n'
                '    "http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">\n'
                f'<html xmlns="http://www.w3.org/1999/xhtml" xml:lang="{self.lang}" lang="{self.lang}">\n'
                ' <head>\n'
                '  <title></title>\n'
                '  <meta http-equiv="Content-Type" content="text/html;charset=utf-8"/>\n'
                f'  <meta name="ocr-system" content="ozmi {VERSION}"/>\n'
                '  <meta name="ocr-capabilities" content="ocr_page ocr_carea ocr_par ocr_line ocrx_word"/>\n'
                ' </head>\n'
                ' <body>\n')

    def body(self, document: Document, first: bool) -> str:
        out: List[str] = []
        name = shown_name(document).replace("\\", "\\\\").replace('"', '\\"')
        for page in document.pages:
            self.page_count += 1
            n = self.page_count
            title = f'image "{name}"; {_bbox((0, 0, page.width, page.height))}; ppageno {page.number - 1}; ' \
                    f'scan_res {round(page.dpi)} {round(page.dpi)}'
            out.append(f'  <div class="ocr_page" id="page_{n}" title={_xml_attr(title)}>\n')
            words = 0
            for b, block in enumerate(page.reading_blocks(), 1):
                out.append(f'   <div class="ocr_carea" id="block_{n}_{b}" title="{_bbox(bbox_of(block.lines))}">\n')
                for p, paragraph in enumerate(block.paragraphs, 1):
                    out.append(f'    <p class="ocr_par" id="par_{n}_{b}_{p}" '
                               f'title="{_bbox(bbox_of(paragraph.lines))}">\n')
                    for line in paragraph.lines:
                        words += 1
                        title = f"{_bbox(line.bbox)}; {_wconf(line)}"
                        out.append(f'     <span class="ocr_line" id="line_{n}_{words}" title="{title}">'
                                   f'<span class="ocrx_word" id="word_{n}_{words}" title="{title}">'
                                   f'{_xml_text(line.text)}</span></span>\n')
                    out.append('    </p>\n')
                out.append('   </div>\n')
            out.append('  </div>\n')
        return "".join(out)

    def tail(self) -> str:
        return ' </body>\n</html>\n'


ALTO_NS = "http://www.loc.gov/standards/alto/ns-v4#"
ALTO_SCHEMA = "http://www.loc.gov/standards/alto/v4/alto-4-2.xsd"


def _alto_box(box: Tuple[int, int, int, int]) -> str:
    left, top, right, bottom = box
    return f'HPOS="{left}" VPOS="{top}" WIDTH="{right - left}" HEIGHT="{bottom - top}"'


class AltoFormat(TextFormat):
    """ALTO 4.2: Page, PrintSpace, TextBlock (one per paragraph), TextLine, String; positions in pixels."""

    name, extension = "alto", ".xml"

    def __init__(self) -> None:
        self.page_count = 0
        self.sources: List[str] = []
        self.pages: List[str] = []

    # The head names the source images, which are known only at the end, so
    # the pages are kept and the whole file is written by tail().
    def body(self, document: Document, first: bool) -> str:
        self.sources.append(shown_name(document))
        for page in document.pages:
            self.page_count += 1
            self.pages.append(self._page(page, self.page_count))
        return ""

    def _page(self, page: Page, n: int) -> str:
        out = [f'    <Page ID="page_{n}" PHYSICAL_IMG_NR="{page.number}" WIDTH="{page.width}" '
               f'HEIGHT="{page.height}">\n']
        lines = [line for _, _, _, line in page.ordered_lines()]
        space = bbox_of(lines) if lines else (0, 0, page.width, page.height)
        out.append(f'      <PrintSpace {_alto_box(space)}>\n')
        count = 0
        for b, block in enumerate(page.reading_blocks(), 1):
            for p, paragraph in enumerate(block.paragraphs, 1):
                out.append(f'        <TextBlock ID="block_{n}_{b}_{p}" {_alto_box(bbox_of(paragraph.lines))}>\n')
                for line in paragraph.lines:
                    count += 1
                    wc = f"{max(0.0, min(1.0, line.confidence)):.4f}"
                    out.append(f'          <TextLine ID="line_{n}_{count}" {_alto_box(line.bbox)}>'
                               f'<String ID="string_{n}_{count}" {_alto_box(line.bbox)} WC="{wc}" '
                               f'CONTENT={_xml_attr(line.text)}/></TextLine>\n')
                out.append('        </TextBlock>\n')
        out.append('      </PrintSpace>\n    </Page>\n')
        return "".join(out)

    def tail(self) -> str:
        head = ('<?xml version="1.0" encoding="UTF-8"?>\n'
                f'<alto xmlns="{ALTO_NS}" xmlns:xlink="http://www.w3.org/1999/xlink" '
                'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
                f'xsi:schemaLocation="{ALTO_NS} {ALTO_SCHEMA}">\n'
                '  <Description>\n    <MeasurementUnit>pixel</MeasurementUnit>\n')
        if len(self.sources) == 1:
            # One file of ALTO describes one source image; pages of several inputs keep only their numbers.
            head += (f'    <sourceImageInformation><fileName>{_xml_text(self.sources[0])}</fileName>'
                     '</sourceImageInformation>\n')
        head += ('    <Processing ID="ocr_1"><processingSoftware><softwareName>ozmi</softwareName>'
                 f'<softwareVersion>{VERSION}</softwareVersion></processingSoftware></Processing>\n'
                 '  </Description>\n  <Layout>\n')
        return head + "".join(self.pages) + '  </Layout>\n</alto>\n'


def text_format(name: str, lang: str) -> TextFormat:
    if name == "hocr":
        return HocrFormat(lang)
    return {"text": PlainFormat, "jsonl": JsonLinesFormat, "tsv": TsvFormat, "alto": AltoFormat}[name]()


def render(fmt: TextFormat, documents: List[Document]) -> str:
    """The whole text of `documents` in one format (for tests and the library API)."""
    return fmt.head() + "".join(fmt.body(d, i == 0) for i, d in enumerate(documents)) + fmt.tail()

