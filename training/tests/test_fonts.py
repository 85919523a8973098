"""The font catalogue: pattern expansion, glyph coverage and the held-out split."""
import pytest

from ozmi_train import fonts


@pytest.mark.parametrize("pattern, expected", [
    ("a.ttf", ["a.ttf"]),
    ("x/Go-{Regular,Bold}.ttf", ["x/Go-Regular.ttf", "x/Go-Bold.ttf"]),
    ("Anonymous Pro{, B}.ttf", ["Anonymous Pro.ttf", "Anonymous Pro B.ttf"]),
    ("{a,b}{1,2}", ["a1", "a2", "b1", "b2"]),
])
def test_expand_braces(pattern, expected):
    assert fonts.expand_braces(pattern) == expected


def test_every_face_draws_every_character_of_the_english_table():
    for face in fonts.catalogue():
        assert fonts._covers(fonts.load(face.path, 24), fonts.ENGLISH_PROBE), face.path


def test_one_missing_character_fails_the_coverage_probe():
    face = fonts.split_faces("train")[0]
    font = fonts.load(face.path, 24)
    assert fonts._covers(font, "Ag")
    # U+0378 is unassigned: no face has a glyph for it.
    assert not fonts._covers(font, "Ag\u0378")


def test_a_face_with_a_private_use_glyph_is_judged_by_the_letters_it_has():
    # B612 draws a glyph of its own at U+E000 and lacks the stacked
    # Vietnamese letters, which it shows as its .notdef box.
    font = fonts.load(next(f.path for f in fonts.catalogue() if f.path.endswith("B612-Regular.otf")), 24)
    assert fonts._covers(font, "\ue000")
    assert fonts._covers(font, "Tieng")
    assert not fonts._covers(font, "Tiếng")


@pytest.mark.parametrize("family", ["B612", "B612Mono", "Anonymous Pro", "STIX", "LinLibertine_RBI"])
def test_faces_that_lack_vietnamese_letters_are_no_vietnamese_faces(family):
    faces = [f for f in fonts.catalogue() if f.family == family]
    assert faces, family
    assert not any(f.vietnamese for f in faces), family


def test_held_out_families_stay_out_of_training_and_the_new_ones_stay_out_of_the_held_out_split():
    train = {f.family for f in fonts.split_faces("train")}
    held = {f.family for f in fonts.split_faces("heldout")}
    assert held == set(fonts.HELD_OUT_FAMILIES)
    assert not train & held
    # The added families only ever widen training.
    assert {"Inter", "CharisSIL", "Vollkorn"} <= train


def test_noto_keeps_four_plain_styles_per_width_and_each_width_is_a_family():
    # fonts-noto-extra installs a dozen weights per width into the directory
    # of the plain faces; drawn uniformly, they would crowd out other families.
    noto = {}
    for face in fonts.catalogue():
        if face.family.startswith(("NotoSans", "NotoSerif")) and "Display" not in face.family:
            noto.setdefault(face.family, []).append(face)
    assert {"NotoSans", "NotoSerif", "NotoSansCondensed", "NotoSerifExtraCondensed"} <= set(noto)
    assert len(noto["NotoSans"]) == 4
    assert all(f.condensed and f.vietnamese for f in noto["NotoSansSemiCondensed"])
    assert not any(f.condensed for f in noto["NotoSerif"])


@pytest.mark.parametrize("name, vietnamese", [
    ("DejaVuSans.ttf", True),
    ("NotoSerif-Regular.ttf", True),
    # Neither has "ề" or "Ế" of its own: their renders would set the marks
    # beside the letter or drop one of two.
    ("DejaVuSansMono.ttf", False),
    ("Cardo104s.ttf", False),
])
def test_a_face_is_vietnamese_only_with_a_glyph_of_its_own_for_every_letter(name, vietnamese):
    face = next(f for f in fonts.catalogue() if f.path.endswith("/" + name))
    assert face.vietnamese == vietnamese


def test_each_face_set_holds_none_of_the_faces_added_later():
    # A recorded stage renders with the faces of its set: a set must stay what
    # it was when the later packages were installed beside it.
    for n in fonts.FACE_SETS[1:]:
        added = {p for g in fonts.FACE_SET_GLOBS[n] for p in fonts.expand_braces(g)}
        before = {f.path for f in fonts.catalogue(n - 1)}
        now = {f.path for f in fonts.catalogue(n)}
        assert not before & added
        assert before < now and now - before <= added
    assert fonts.catalogue() == fonts.catalogue(1)
    with pytest.raises(ValueError, match="face sets"):
        fonts.catalogue(len(fonts.FACE_SETS) + 1)


def test_the_texlive_faces_are_unpacked_where_the_catalogue_looks():
    # training/setup.sh unpacks exactly these members; each must be a face of
    # set 3 with every Vietnamese letter, or the unpacking and the globs have
    # drifted apart.
    members = fonts.texlive_members()
    assert members and all(m.startswith("./usr/share/texlive/") for m in members)
    three = {f.path: f for f in fonts.catalogue(3)}
    assert all(three[m[1:]].vietnamese for m in members)
    held = {f.family for f in fonts.split_faces("heldout", face_set=3)}
    assert held == set(fonts.HELD_OUT_FAMILIES)


def test_unseen_families_are_neither_trained_on_nor_held_out():
    for face_set in fonts.FACE_SETS:
        train = {f.family for f in fonts.split_faces("train", face_set=face_set)}
        held = {f.family for f in fonts.split_faces("heldout", face_set=face_set)}
        assert not train & set(fonts.UNSEEN_FAMILIES)
        assert held == set(fonts.HELD_OUT_FAMILIES)
    unseen = {f.family for f in fonts.split_faces("unseen", vietnamese=True, face_set=2)}
    assert unseen == set(fonts.UNSEEN_FAMILIES)
    with pytest.raises(RuntimeError, match="face set 1"):
        fonts.split_faces("unseen", face_set=1)
    assert fonts.split_faces("selection") == fonts.split_faces("train")
    with pytest.raises(ValueError, match="font splits"):
        fonts.split_faces("test")


@pytest.mark.parametrize("name, family, bold, italic, mono, condensed", [
    ("LeagueMono-Regular.otf", "LeagueMono", False, False, True, False),
    ("LeagueMono-NarrowBold.otf", "LeagueMonoNarrow", True, False, True, True),
    ("LeagueMono-Condensed.otf", "LeagueMonoCondensed", False, False, True, True),
    ("MplusCode50-Regular.otf", "MplusCode50", False, False, True, False),
    ("ElstobD-Italic.otf", "ElstobD", False, True, False, False),
    ("Arapey-Black.otf", "Arapey", True, False, False, False),
    ("YanoneKaffeesatz-Regular.otf", "YanoneKaffeesatz", False, False, False, True),
])
def test_faces_of_set_two_get_their_family_and_style(name, family, bold, italic, mono, condensed):
    face = next(f for f in fonts.catalogue(2) if f.path.endswith("/" + name))
    assert (face.family, face.bold, face.italic, face.mono, face.condensed) == (family, bold, italic, mono, condensed)
    assert face.vietnamese


def test_no_vietnamese_face_draws_two_tones_of_a_vowel_alike():
    # One image labelled with two texts teaches the recogniser to guess. The
    # one face known to do it (League Spartan Bold draws "ỵ" as its "y", seen
    # by eye) is in face set 1, which recorded stages render with, so it stays.
    found = {f.path.split("/")[-1]: fonts.alike_forms(f.path) for f in fonts.catalogue(3) if f.vietnamese}
    assert {k: v for k, v in found.items() if v} == {"LeagueSpartan-Bold.otf": ["ỵ=y"]}
