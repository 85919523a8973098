"""Font catalogue: the Debian fonts that lines and pages are rendered with.

Every entry is one family with its style files. A few families are held out:
no training sample is ever rendered in them, so the evaluation pages written
in them measure how the models cope with a typeface they never saw.
Vietnamese needs fonts with the precomposed letters (U+1EA0..U+1EF9); the
catalogue records per file whether all of them are present, so both languages
draw from the same list.
"""
from __future__ import annotations

import functools
import glob
import os
import re
import unicodedata
from dataclasses import dataclass, field
from typing import Dict, List, Tuple

from PIL import Image, ImageChops, ImageDraw, ImageFont

# Directory globs of the font packages installed by training/setup.sh.
FONT_GLOBS = [
    "/usr/share/fonts/truetype/dejavu/*.ttf",
    "/usr/share/fonts/truetype/liberation/*.ttf",
    "/usr/share/fonts/truetype/freefont/*.ttf",
    # Four plain styles each: fonts-noto-extra adds a dozen weights per width.
    "/usr/share/fonts/truetype/noto/NotoSans-{Regular,Bold,Italic,BoldItalic}.ttf",
    "/usr/share/fonts/truetype/noto/NotoSerif-{Regular,Bold,Italic,BoldItalic}.ttf",
    "/usr/share/fonts/truetype/noto/NotoMono-*.ttf",
    "/usr/share/fonts/truetype/crosextra/*.ttf",
    "/usr/share/fonts/truetype/lato/*.ttf",
    "/usr/share/fonts/truetype/open-sans/*.ttf",
    "/usr/share/fonts/truetype/roboto/unhinted/*.ttf",
    "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/*.ttf",
    "/usr/share/fonts/opentype/urw-base35/*.otf",
    "/usr/share/texmf/fonts/opentype/public/tex-gyre/*.otf",
    # More families for training only, so that an unseen face is less often
    # unlike every face the models learnt from. Big families keep their four
    # plain styles: faces are drawn uniformly, so 36 weights of one family
    # would crowd the others out. No coding faces with ligatures: the text
    # layout would draw "->" or "!=" as one arrow or sign.
    "/usr/share/fonts/opentype/cantarell/Cantarell-{Regular,Bold}.otf",
    "/usr/share/fonts/opentype/linux-libertine/Lin{Libertine_R,Libertine_RB,Libertine_RI,Libertine_RBI,Biolinum_R,Biolinum_RB,Biolinum_RI}.otf",
    "/usr/share/fonts/opentype/ebgaramond/EBGaramond12-*.otf",
    "/usr/share/fonts/truetype/charis/*.ttf",
    "/usr/share/fonts/truetype/andika/*.ttf",
    "/usr/share/fonts/truetype/gentium/Gentium-*.ttf",
    "/usr/share/fonts/truetype/hack/*.ttf",
    "/usr/share/fonts/truetype/inconsolata/*.otf",
    "/usr/share/fonts/opentype/sourcesans3/SourceSans3-{Regular,Bold,It,BoldIt}.otf",
    "/usr/share/fonts/fonts-go/Go-{Regular,Bold,Italic,Mono,Mono-Bold}.ttf",
    "/usr/share/fonts/opentype/inter/Inter-{Regular,Bold,Italic,BoldItalic}.otf",
    "/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-{Regular,Bold,Italic}.ttf",
    "/usr/share/fonts/truetype/oxygen/*.ttf",
    "/usr/share/fonts/truetype/vollkorn/Vollkorn-{Regular,Bold,Italic,BoldItalic}.ttf",
    "/usr/share/fonts/opentype/stix-word/STIX-{Regular,Bold,Italic,BoldItalic}.otf",
    "/usr/share/fonts/truetype/cmu/cmun{rm,bx,ti,ss,sx,tt}.ttf",
    "/usr/share/fonts/opentype/quattrocento/*.otf",
    "/usr/share/fonts/opentype/montserrat/Montserrat-{Regular,Bold,Italic}.otf",
    "/usr/share/fonts/truetype/cascadia-code/CascadiaMono.ttf",
    "/usr/share/fonts/truetype/karla/Karla-{Regular,Bold,Italic}.otf",
    "/usr/share/fonts/opentype/atkinson-hyperlegible/*.otf",
    "/usr/share/fonts/truetype/cardo/*.ttf",
    "/usr/share/fonts/opentype/roboto/slab/RobotoSlab-{Regular,Bold}.otf",
    "/usr/share/fonts/truetype/anonymous-pro/Anonymous Pro{, B, I}.ttf",
    "/usr/share/fonts/opentype/courier-prime/Courier Prime{, Bold, Italic}.otf",
    "/usr/share/fonts/opentype/b612/*.otf",
    "/usr/share/fonts/truetype/manrope/Manrope-{Regular,Bold}.ttf",
    "/usr/share/fonts/opentype/jura/Jura-{Regular,Bold}.otf",
    "/usr/share/fonts/opentype/league-spartan/LeagueSpartan-{Regular,Bold}.otf",
    "/usr/share/fonts/opentype/didot/*.otf",
    "/usr/share/fonts/truetype/mononoki/*.ttf",
    # Arimo, Tinos and Cousine share the metrics of Arial, Times New Roman and
    # Courier New, the faces of most office documents and forms.
    "/usr/share/fonts/truetype/croscore/*.ttf",
    "/usr/share/fonts/truetype/noto/Noto{Sans,Serif}Display-{Regular,Bold,Italic,BoldItalic}.ttf",
    # Narrow cuts with every Vietnamese letter: besides DejaVu's, Open Sans's
    # and Roboto's condensed faces these are the only ones Debian packages,
    # and a condensed face is the one Vietnamese reads worst.
    "/usr/share/fonts/truetype/noto/Noto{Sans,Serif}-{SemiCondensed,Condensed,ExtraCondensed}{,Bold,Italic}.ttf",
    "/usr/share/fonts/truetype/doulos/*.ttf",
    "/usr/share/fonts/truetype/gentiumplus/GentiumBookPlus-*.ttf",
    "/usr/share/fonts/opentype/junicode/JunicodeTwoBeta-{Regular,Bold,Italic,BoldItalic}.otf",
    "/usr/share/fonts/truetype/comfortaa/Comfortaa-{Regular,Bold}.ttf",
    "/usr/share/fonts/truetype/quicksand/Quicksand-{Regular,Bold}.ttf",
    "/usr/share/fonts/opentype/dosis/Dosis-{Book,Bold}.otf",
    "/usr/share/fonts/truetype/play/Play-{Regular,Bold}.ttf",
]

# Face set 2 adds these to the globs above (face set 1). A recorded training
# stage renders with the set it was trained on, so adding faces here leaves
# every earlier stage's data as it was. Each face was checked by eye for its
# stacked letters as well as by the probe: GFS Artemisia is left out, as
# its bold italic draws "ắ" where the text says "ằ" and back.
MORE_FONT_GLOBS = [
    "/usr/share/fonts/opentype/mplus/Mplus{1,2,Code50}-{Regular,Bold}.otf",
    "/usr/share/fonts/opentype/league-mono/LeagueMono-{Regular,Bold,NarrowRegular,NarrowBold,Condensed,CondensedBold}.otf",
    "/usr/share/fonts/opentype/elstob/ElstobD-{Regular,Bold,Italic,BoldItalic}.otf",
    "/usr/share/fonts/opentype/arapey/Arapey-{Regular,Black}.otf",
    "/usr/share/fonts/truetype/mph-2b-damase/damase.ttf",
    # Families of the unseen selection split (UNSEEN_FAMILIES).
    "/usr/share/fonts/truetype/clear-sans/ClearSans-{Regular,Bold,Italic,BoldItalic}.ttf",
    "/usr/share/fonts/truetype/fonts-yrsa-rasa/Yrsa-{Regular,Bold,Italic,BoldItalic}.ttf",
    "/usr/share/fonts/opentype/yanone-kaffeesatz/YanoneKaffeesatz-{Regular,Bold}.otf",
]

# Face set 3 adds these to face set 2: a few more Debian font packages, and
# families that Debian ships only inside texlive-fonts-extra, whose files
# training/setup.sh unpacks to the paths the package would install them at
# (installing the package itself pulls in all of TeX). Families of a face in
# the held-out split (Carlito; TeX Gyre Schola as ScholaX; Noto Mono as Noto
# Sans Mono) stay out. Every face passes the probe and was checked by eye at a
# large size for its stacked letters. Left out for marks drawn wrong or
# missing: Cochineal ("Ấ" as "Â"), Crimson (its bold draws the marks alone),
# GFS Neohellenic ("ề" as "ế"), OpenDyslexic (no horns); left out where the
# capitals' stacked marks were in doubt at small sizes: Coelacanth, Erewhon,
# Libertinus Serif, Libre Franklin, Roboto Mono, Source Code Pro, Source
# Serif Pro, UM Typewriter, almfixed, GFS Bodoni, Cormorant Garamond, Agave.
TEXLIVE_FONTS = "/usr/share/texlive/texmf-dist/fonts"
EVEN_MORE_FONT_GLOBS = [
    "/usr/share/fonts/opentype/sn-pro/SNPro-{Regular,Bold,RegularItalic,BoldItalic}.otf",
    "/usr/share/fonts/opentype/pretendard/Pretendard-{Regular,Bold}.otf",
    "/usr/share/texmf/fonts/opentype/public/lm/lm{roman10-regular,roman10-italic,sansquot8-regular,"
    "sansquot8-oblique,monoltcond10-regular,monolt10-bold}.otf",
    TEXLIVE_FONTS + "/opentype/huerta/alegreya/Alegreya-{Regular,Bold,Italic,BoldItalic}.otf",
    TEXLIVE_FONTS + "/opentype/public/antt/AntykwaTorunska{-Regular,-Bold,-Italic,-BoldItalic,Cond-Regular,"
    "Cond-Bold}.otf",
    TEXLIVE_FONTS + "/opentype/public/archivo/Archiv0-{Regular,Bold,Italic,BoldItalic}.otf",
    TEXLIVE_FONTS + "/opentype/impallari/cabin/CabinCondensed-{RegularCondensed,BoldCondensed,ItalicCondensed}.otf",
    TEXLIVE_FONTS + "/opentype/public/chivo/Chivo-{Regular,Bold,Italic,BoldItalic}.otf",
    TEXLIVE_FONTS + "/truetype/public/crimsonpro/CrimsonPro-{Regular,Bold,Italic}.ttf",
    TEXLIVE_FONTS + "/truetype/ascender/droid/droidsansmono/DroidSansMono.ttf",
    TEXLIVE_FONTS + "/truetype/ascender/droid/droidserif/DroidSerif-{Regular,Italic}.ttf",
    TEXLIVE_FONTS + "/opentype/public/fira/FiraSans-{Regular,Bold,Italic,BoldItalic}.otf",
    TEXLIVE_FONTS + "/opentype/ibm/plex/IBMPlex{Sans,Serif,Mono}-{Regular,Bold,Italic}.otf",
    TEXLIVE_FONTS + "/opentype/ibm/plex/IBMPlexSansCondensed-{Regular,Bold}.otf",
    TEXLIVE_FONTS + "/opentype/nowacki/iwona/Iwona{-Regular,-Bold,-Italic,Cond-Regular,Cond-Bold}.otf",
    TEXLIVE_FONTS + "/truetype/public/josefin/JosefinSans-{Regular,Bold,Italic}.ttf",
    TEXLIVE_FONTS + "/opentype/nowacki/kurier/Kurier{-Regular,-Bold,-Italic,Cond-Regular}.otf",
    TEXLIVE_FONTS + "/truetype/public/lexend/LexendDeca-Regular.ttf",
    TEXLIVE_FONTS + "/opentype/public/libertinus-fonts/LibertinusSans-Regular.otf",
    TEXLIVE_FONTS + "/opentype/sorkin/merriweather/Merriweather{,Sans}-{Regular,Bold,Italic}.otf",
    TEXLIVE_FONTS + "/opentype/public/nunito/Nunito-{Regular,Bold,Italic}.otf",
    TEXLIVE_FONTS + "/opentype/gust/poltawski/antpolt{-regular,-bold,-italic,-bolditalic,cond-regular,"
    "expd-regular}.otf",
    TEXLIVE_FONTS + "/opentype/public/rosario/Rosario-{Regular,Bold,Italic}.otf",
    TEXLIVE_FONTS + "/truetype/production/spectral/Spectral-{Regular,Bold,Italic}.ttf",
    TEXLIVE_FONTS + "/opentype/public/stix2-otf/STIXTwoText-{Regular,Italic}.otf",
    TEXLIVE_FONTS + "/truetype/public/ektype-tanka/Baloo2-Regular.ttf",
]
# The texlive-fonts-extra release the files above are taken from: another
# release may move or rename them.
TEXLIVE_PACKAGE = "texlive-fonts-extra=2022.20230122-4"
FACE_SET_GLOBS = {1: FONT_GLOBS, 2: MORE_FONT_GLOBS, 3: EVEN_MORE_FONT_GLOBS}
FACE_SETS = tuple(FACE_SET_GLOBS)


def texlive_members() -> List[str]:
    """The files of face set 3 inside texlive-fonts-extra, as tar members
    ("./usr/share/texlive/..."), for training/setup.sh to unpack."""
    return ["." + p for g in EVEN_MORE_FONT_GLOBS if g.startswith(TEXLIVE_FONTS) for p in expand_braces(g)]

# The packages training/setup.sh installs for the faces above from Cantarell
# on. They are not a source of text: the prose comes from the packages of
# texts.SETUP_PACKAGES only, so that adding faces leaves the held-out pages'
# texts as they were.
EXTRA_FONT_PACKAGES = (
    "fonts-cantarell", "fonts-linuxlibertine", "fonts-ebgaramond", "fonts-sil-charis", "fonts-sil-andika",
    "fonts-sil-gentium", "fonts-hack", "fonts-inconsolata", "fonts-adobe-sourcesans3", "fonts-go", "fonts-inter",
    "fonts-jetbrains-mono", "fonts-oxygen", "fonts-vollkorn", "fonts-stix", "fonts-cmu", "fonts-quattrocento",
    "fonts-montserrat", "fonts-cascadia-code", "fonts-karla", "fonts-atkinson-hyperlegible", "fonts-cardo",
    "fonts-roboto-slab", "fonts-anonymous-pro", "fonts-courier-prime", "fonts-b612", "fonts-manrope", "fonts-jura",
    "fonts-league-spartan", "fonts-gfs-didot", "fonts-mononoki", "fonts-croscore", "fonts-sil-doulos",
    "fonts-sil-gentiumplus", "fonts-junicode", "fonts-comfortaa", "fonts-quicksand", "fonts-dosis", "fonts-play",
    "fonts-noto-extra",
    # Face set 2.
    "fonts-mplus", "fonts-league-mono", "fonts-elstob", "fonts-arapey", "fonts-mph-2b-damase",
    "fonts-clear-sans", "fonts-yrsa-rasa", "fonts-yanone-kaffeesatz",
    # Face set 3 (and the files of TEXLIVE_PACKAGE, unpacked, not installed).
    "fonts-sn-pro", "fonts-pretendard", "fonts-lmodern",
)

# Every character of the English class table but the space: a face that
# lacks one would draw its .notdef box where the label says "~" or "|".
ENGLISH_PROBE = "".join(chr(c) for c in range(33, 127))

# Fixed-pitch faces whose file names do not say "mono".
MONO_NAMES = ("hack", "inconsolata", "cmuntt", "anonymous", "courier", "cousine", "mpluscode")

# Faces that are not text faces (symbols, dingbats, scripts) or so thin that
# a scan would lose them.
EXCLUDE = ("DejaVuMathTeXGyre", "StandardSymbols", "D050000L", "Z003",
           "texgyrechorus", "Hairline", "Thin", "ExtraLight")

# Families that training never sees (serif, sans, mono and condensed).
HELD_OUT_FAMILIES = ("texgyreschola", "Carlito", "NotoMono", "texgyreheroscn")

# Families of face set 2 that training never sees either, for selection sets
# ("unseen"): the held-out families may not be used to choose between
# candidates, and the selection families are training faces, on which every
# candidate reads far better than on a face it never saw.
UNSEEN_FAMILIES = ("ClearSans", "Yrsa", "YanoneKaffeesatz")
# "selection" sets are drawn in training faces.
SPLITS = ("train", "selection", "heldout", "unseen")

# The families most documents are set in: the default faces of office suites,
# browsers and desktops, and their metric twins.
DOCUMENT_FAMILIES = (
    "DejaVuSans", "DejaVuSerif", "DejaVuSansCondensed", "DejaVuSerifCondensed", "DejaVuSansMono",
    "LiberationSans", "LiberationSerif", "LiberationMono", "LiberationSansNarrow", "Arimo", "Tinos", "Cousine",
    "NotoSans", "NotoSerif", "FreeSans", "FreeSerif", "FreeMono", "texgyretermes", "texgyreheros",
    "texgyrepagella", "texgyrecursor", "Roboto", "OpenSans", "SourceSans3",
)

VIETNAMESE_PROBE = "ẠẢẤẦẨẪẬẮẰẲẴẶẸẺẼẾỀỂỄỆỈỊỌỎỐỒỔỖỘỚỜỞỠỢỤỦỨỪỬỮỰỲỴỶỸạảấầẩẫậắằẳẵặẹẻẽếềểễệỉịọỏốồổỗộớờởỡợụủứừửữựỳỵỷỹĐđƠơƯư"


@dataclass(frozen=True)
class FontFace:
    path: str
    family: str
    bold: bool
    italic: bool
    mono: bool
    condensed: bool
    vietnamese: bool


def _family_of(path: str) -> str:
    stem = os.path.splitext(os.path.basename(path))[0]
    base = stem.split("-")[0]
    if base.startswith("texgyre"):
        return base
    # DejaVuSansCondensed-Bold -> DejaVuSansCondensed; OpenSans-CondBold -> OpenSansCond
    if base == "OpenSans" and "-Cond" in stem:
        return "OpenSansCond"
    # NotoSans-SemiCondensedBold -> NotoSansSemiCondensed: each width its own family.
    width = re.match(r"(Noto(?:Sans|Serif))-((?:Semi|Extra)?Condensed)", stem)
    if width:
        return width.group(1) + width.group(2)
    width = re.match(r"LeagueMono-(Narrow|Condensed)", stem)
    if width:
        return "LeagueMono" + width.group(1)
    if base.startswith("Free"):  # FreeSerifBoldItalic -> FreeSerif
        return re.sub(r"(Bold)?(Oblique|Italic)?$", "", base)
    return base


def expand_braces(pattern: str) -> List[str]:
    """Shell-style alternatives, which glob lacks: "a{B,C}d" -> ["aBd", "aCd"];
    an empty alternative is allowed: "x{, B}" -> ["x", "x B"]."""
    m = re.search(r"\{([^{}]*)\}", pattern)
    if not m:
        return [pattern]
    head, tail = pattern[:m.start()], pattern[m.end():]
    return [out for alt in m.group(1).split(",") for out in expand_braces(head + alt + tail)]


def _covers(font: ImageFont.FreeTypeFont, chars: str) -> bool:
    # A missing glyph renders as the font's .notdef box; compare masks with a
    # noncharacter, which Unicode reserves so that no font maps it. (A
    # private-use code point is no such reference: B612, Anonymous Pro and
    # STIX draw a glyph of their own at U+E000, so every letter they lack
    # passed as present and their lines showed boxes or bare vowels where the
    # label had Vietnamese letters.) The font must be loaded
    # with the basic layout: the complex one decomposes a letter the font
    # lacks ("ề") into its base and combining marks, which inks something
    # even where the font cannot place the marks (DejaVu Sans Mono sets the
    # grave beside "ê", Cardo drops the acute of "Ế" under the circumflex),
    # so the render would not show the text it is labelled with.
    def ink(ch: str) -> bytes:
        img = Image.new("L", (64, 64), 0)
        ImageDraw.Draw(img).text((8, 8), ch, font=font, fill=255)
        return img.tobytes()

    notdef = ink("\U0010FFFE")
    return all(ink(ch) != notdef for ch in chars)


_TONE_BASES = "aăâeêoôơuưiyAĂÂEÊOÔƠUƯIY"
_TONES = "\u0301\u0300\u0309\u0303\u0323"     # acute, grave, hook, tilde, dot below


def alike_forms(path: str, size: int = 96) -> List[str]:
    """The toned letters a face draws alike: for each vowel, its bare form and
    its five tones are rendered at `size` pixels and compared pairwise; a pair
    within a few pixels of each other ("ỵ=y") would label one image with two
    texts. Swapped glyphs (a face that draws "ắ" for "ằ") still differ and
    need an eye."""
    font = ImageFont.truetype(path, size, layout_engine=ImageFont.Layout.BASIC)

    def ink(ch: str):
        img = Image.new("L", (2 * size, 2 * size), 0)
        ImageDraw.Draw(img).text((size // 2, 3 * size // 2), ch, font=font, fill=255, anchor="ls")
        return img.point(lambda v: 255 if v > 127 else 0)

    out = []
    for base in _TONE_BASES:
        forms = [base] + [unicodedata.normalize("NFC", base + t) for t in _TONES]
        masks = [ink(ch) for ch in forms]
        for i in range(len(forms)):
            for j in range(i + 1, len(forms)):
                hist = ImageChops.difference(masks[i], masks[j]).histogram()
                if hist[255] < 30:
                    out.append(f"{forms[j]}={forms[i]}")
    return out


@functools.lru_cache(maxsize=len(FACE_SETS))
def catalogue(face_set: int = 1) -> Tuple[FontFace, ...]:
    """The installed faces of a face set (FACE_SETS)."""
    if face_set not in FACE_SETS:
        raise ValueError(f"face sets are {', '.join(map(str, FACE_SETS))}, not {face_set!r}")
    paths: List[str] = []
    for pattern in (g for n in FACE_SETS if n <= face_set for g in FACE_SET_GLOBS[n]):
        paths.extend(sorted(p for alt in expand_braces(pattern) for p in glob.glob(alt)))
    faces = []
    for path in paths:
        stem = os.path.basename(path)
        if any(x in stem for x in EXCLUDE):
            continue
        low = stem.lower()
        try:
            font = ImageFont.truetype(path, 24, layout_engine=ImageFont.Layout.BASIC)
        except OSError:
            continue
        if not _covers(font, ENGLISH_PROBE):
            continue
        family = _family_of(path)
        # "ElstobD-Italic" holds "bd" but is no bold face.
        weight = low.replace("elstobd", "elstob")
        faces.append(FontFace(
            path=path,
            family=family,
            bold=any(k in weight for k in ("bold", "bd", "black", "heavy", "demi", "semibold", "extrabold")),
            italic=any(k in low for k in ("italic", "oblique", "ita")),
            mono=any(k in low for k in ("mono", "cursor") + MONO_NAMES),
            condensed=any(k in low for k in ("condensed", "narrow", "cond", "heroscn", "kaffeesatz")),
            vietnamese=_covers(font, VIETNAMESE_PROBE),
        ))
    return tuple(faces)


def split_of_family(family: str) -> str:
    if family in HELD_OUT_FAMILIES:
        return "heldout"
    if family in UNSEEN_FAMILIES:
        return "unseen"
    return "train"


def split_faces(split: str, vietnamese: bool = False, face_set: int = 1) -> List[FontFace]:
    """Faces of one split (SPLITS) in a face set; with `vietnamese`, only the
    faces that have every Vietnamese letter."""
    if split not in SPLITS:
        raise ValueError(f"font splits are {', '.join(map(repr, SPLITS))}, not {split!r}")
    out = []
    want = "train" if split == "selection" else split
    for face in catalogue(face_set):
        if split_of_family(face.family) != want:
            continue
        if vietnamese and not face.vietnamese:
            continue
        out.append(face)
    if not out:
        raise RuntimeError(f"no fonts for split {split!r} in face set {face_set}; run training/setup.sh")
    return out


@functools.lru_cache(maxsize=4096)
def load(path: str, size: int) -> ImageFont.FreeTypeFont:
    return ImageFont.truetype(path, size)


def summary(face_set: int = 1) -> Dict[str, List[str]]:
    fams: Dict[str, List[str]] = {}
    for f in catalogue(face_set):
        fams.setdefault(f.family, []).append(os.path.basename(f.path) + (" vi" if f.vietnamese else ""))
    return fams
