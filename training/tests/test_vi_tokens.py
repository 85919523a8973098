"""The syllable token table: cutting, encoding, decoding, building, normalising."""
from __future__ import annotations

import collections
import random

import pytest
import torch

from ozmi_train import vi_data, vi_tokens
from ozmi_train.vi_model import VietRecognizer

N = len(vi_tokens.CHARS)
# A table with two spaced and one bare syllable after the characters:
# " xin" is 4 + N, " chào" 5 + N, "Việt" 6 + N.
SMALL = vi_tokens.TokenTable(vi_tokens.CHARS + [" xin", " chào", "Việt"])


def cid(ch: str) -> int:
    return vi_tokens.SPECIALS + vi_tokens.CHARS.index(ch)


@pytest.mark.parametrize("text, want", [
    ("xin chào", [cid("x"), cid("i"), cid("n"), 5 + N]),            # no bare "xin"; " chào" is one token
    ("Việt xin", [6 + N, 4 + N]),
    ("Việt, xin.", [6 + N, cid(","), 4 + N, cid(".")]),
    ("chào xinh", [cid("c"), cid("h"), cid("à"), cid("o"), cid(" "), cid("x"), cid("i"), cid("n"), cid("h")]),
    (" 2024", [cid(" "), cid("2"), cid("0"), cid("2"), cid("4")]),
    ("“Việt”", [cid("“"), 6 + N, cid("”")]),
])
def test_encode_takes_whole_syllables_else_spells(text, want):
    assert SMALL.encode(text) == want
    assert SMALL.decode([vi_tokens.SOS] + want + [vi_tokens.EOS]) == text


@pytest.mark.parametrize("text", [
    "Điều 12. Quyền và nghĩa vụ của công dân – theo “Hiến pháp” năm 2013…",
    "Xã Tân Lập, Huyện Đồng Phú, Tỉnh Bình Phước",
    "(a) giá 12.500₫/kg; 30°C × 2",
    "NGƯỜI VIỆT NAM", "x", "  ",
])
def test_pieces_and_round_trip(text):
    assert "".join(vi_tokens.pieces(text)) == text
    assert SMALL.decode(SMALL.encode(text)) == text


def test_decode_follows_engine_rules():
    # Everything up to the first start is dropped, decoding stops at the first
    # end, special and unknown identifiers are skipped.
    ids = [4 + N, vi_tokens.SOS, 6 + N, vi_tokens.PAD, vi_tokens.MASK, 99999, 4 + N, vi_tokens.EOS, 5 + N]
    assert SMALL.decode(ids) == "Việt xin"


# Letter groups after the characters: "ng" 4 + N, "ng " 5 + N, " c" 6 + N.
GRAMS = vi_tokens.TokenTable(vi_tokens.CHARS + ["ng", "ng ", " c"], greedy=True)


@pytest.mark.parametrize("text, want", [
    ("ng", [4 + N]),
    ("nga", [4 + N, cid("a")]),
    ("ng cá", [5 + N, cid("c"), cid("á")]),        # the longest group first: "ng " before " c"
    ("xa cũng", [cid("x"), cid("a"), 6 + N, cid("ũ"), 4 + N]),
    ("n g", [cid("n"), cid(" "), cid("g")]),
    ("", []),
])
def test_a_table_of_letter_groups_encodes_longest_first(text, want):
    assert GRAMS.encode(text) == want
    assert GRAMS.decode([vi_tokens.SOS] + want + [vi_tokens.EOS]) == text


def test_letter_groups_are_ranked_by_the_tokens_they_save_and_hold_no_digits_or_double_spaces():
    counts = vi_tokens.count_grams(["ng ng  ng1", "nga"])
    assert counts["ng"] == 4 and counts["ng "] == 2 and counts[" ng"] == 2
    assert not any(any(ch.isdigit() for ch in g) or "  " in g for g in counts)
    # "ng" saves 4 tokens, "ng " 2 x 2 = 4 (ties by the text), "ga" 1.
    entries = vi_tokens.build_grams(collections.Counter({"ng": 4, "ng ": 2, "ga": 1}), 2)
    assert entries[N:] == ["ng", "ng "]
    with pytest.raises(KeyError):
        GRAMS.encode("ng\u4e00")


def test_a_table_of_fifty_letter_groups_cuts_the_tokens_of_a_long_line_below_the_decoders_limit():
    lines = vi_data.shared_lines("vi_wiki_sentences.txt", "train", vi_tokens.normalise)[:3000]
    table = vi_tokens.TokenTable(vi_tokens.build_grams(vi_tokens.count_grams(lines), 50), greedy=True)
    line = "Đối với việc bầu cử Hội đồng nhân dân các cấp, ban bầu cử ở các đơn vị bầu cử do Ủy ban nhân dân và " \
           "Ủy ban mặt trận tổ quốc cùng cấp phối hợp thành lập"
    assert len(line) > 129 and len(table.encode(line)) < 129
    assert table.decode([vi_tokens.SOS] + table.encode(line) + [vi_tokens.EOS]) == line


def test_build_ranks_by_count_then_text():
    counts = collections.Counter({" b": 5, " a": 5, " c": 9, "b": 2, "a": 3, " d": 1})
    entries = vi_tokens.build(counts, spaced=3, bare=1)
    assert entries[:N] == vi_tokens.CHARS
    assert entries[N:] == [" c", " a", " b", "a"]


def test_count_runs_counts_letter_runs_with_and_without_space():
    counts = vi_tokens.count_runs(["Việt Nam, Việt 2 x"])
    assert counts == collections.Counter({"Việt": 1, " Nam": 1, " Việt": 1})  # one-letter runs are characters


def test_table_needs_every_character():
    with pytest.raises(ValueError):
        vi_tokens.TokenTable(vi_tokens.CHARS[1:] + [" xin"])


def test_vocab_json_round_trip(tmp_path):
    path = str(tmp_path / "vocab.json")
    SMALL.write(path)
    again = vi_tokens.TokenTable.read(path)
    assert again.entries == SMALL.entries and again.size == 4 + N + 3
    import json
    with open(path, encoding="utf-8") as f:
        assert json.load(f)["total_vocab_size"] == SMALL.size


@pytest.mark.parametrize("raw, want", [
    ("“Chào” – bạn…", "“Chào” – bạn…"),           # typographic characters are kept
    ("Ðiều  1\u00a0a\u200b", "Điều 1 a"),            # eth, spaces, invisible marks
    ("Tie\u0302\u0301ng", "Tiếng"),                  # NFC
    ("日本", None),                                   # outside the table
])
def test_normalise(raw, want):
    assert vi_tokens.normalise(raw) == want


def test_typeset_makes_printed_punctuation():
    out = vi_data.typeset(random.Random(0), 'Ông nói "được" - rồi... it\'s')
    assert "“được”" in out and "…" in out and ("–" in out or "—" in out)
    assert '"' not in out and "..." not in out


@pytest.mark.parametrize("typed, printed", [
    ('gọi là "Thị xã Tam', "gọi là “Thị xã Tam"),      # the partner is on another line
    ('phát triển", Ban', "phát triển”, Ban"),
    ("- Hình thức, kích thước", "– Hình thức, kích thước"),  # a list item's dash
    ("1946-1950 và Jiu-Jitsu", "1946-1950 và Jiu-Jitsu"),  # hyphens inside words stay
])
def test_typeset_curls_a_lone_quote_and_a_list_dash(typed, printed):
    for seed in range(4):  # whatever the draws of apostrophes and dashes
        assert vi_data.typeset(random.Random(seed), typed) == printed


@pytest.mark.parametrize("i, split", [(0, "heldout"), (5, "selection"), (15, "selection"), (20, "heldout"),
                                      (1, "train"), (9, "train")])
def test_split_rule(i, split):
    assert vi_data.split_of(i) == split


def test_last_position_decoder_matches_full_decoder():
    torch.manual_seed(0)
    m = VietRecognizer(d=32, heads=2, ff=64, enc_layers=1, dec_layers=2, widths=(8, 8, 16, 16), dropout=0.0,
                       vocab=SMALL.size, last_only=True).eval()
    with torch.no_grad():
        memory = m.encode(torch.rand(1, 3, 32, 120))
        tokens = torch.tensor([[1, 9, 4 + N, 6 + N, 30]])
        full = m.decode(tokens, memory)
        last = m.decode_last(tokens, memory)
    assert last.shape == full.shape
    assert torch.allclose(last[:, -1], full[:, -1], atol=1e-5)
