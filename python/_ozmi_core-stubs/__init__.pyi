"""OZMI C++ OCR engine with ONNX Runtime backend"""

from typing import Literal, TypedDict, overload

# Exists for type checking only: the shape of one entry of the dictionary
# form, keys in this order.
class _Region(TypedDict):
    text: str
    confidence: float
    box: list[tuple[int, int]]

# Every string parameter also takes bytes or a bytearray, byte for byte: a
# file name that is not UTF-8 (b"\xff.png") can only be passed that way.
_Bytes = str | bytes | bytearray

class OcrEngine:
    """Unified OCR pipeline: Detection → Classification → Recognition.

    Args:
        weights_dir (str): directory containing all .onnx and vocab.json files.
    """

    def __init__(self, weights_dir: _Bytes) -> None: ...
    @overload
    def extract(
        self,
        filepath: _Bytes,
        lang: _Bytes = "vi",
        save_annotated: bool = False,
        annotated_path: _Bytes = "",
        return_dict: Literal[False] = False,
    ) -> list[str]: ...
    @overload
    def extract(
        self,
        filepath: _Bytes,
        lang: _Bytes,
        save_annotated: bool,
        annotated_path: _Bytes,
        return_dict: Literal[True],
    ) -> list[_Region]: ...
    @overload
    def extract(
        self,
        filepath: _Bytes,
        lang: _Bytes = "vi",
        save_annotated: bool = False,
        annotated_path: _Bytes = "",
        *,
        return_dict: Literal[True],
    ) -> list[_Region]: ...
    @overload
    def extract(
        self,
        filepath: _Bytes,
        lang: _Bytes = "vi",
        save_annotated: bool = False,
        annotated_path: _Bytes = "",
        return_dict: bool = False,
    ) -> list[str] | list[_Region]: ...

@overload
def extract_text_cpp(
    filepath: _Bytes,
    weights_dir: _Bytes,
    save_annotated: bool = False,
    annotated_path: _Bytes = "",
    lang: _Bytes = "vi",
    return_dict: Literal[False] = False,
) -> list[str]: ...
@overload
def extract_text_cpp(
    filepath: _Bytes,
    weights_dir: _Bytes,
    save_annotated: bool,
    annotated_path: _Bytes,
    lang: _Bytes,
    return_dict: Literal[True],
) -> list[_Region]: ...
@overload
def extract_text_cpp(
    filepath: _Bytes,
    weights_dir: _Bytes,
    save_annotated: bool = False,
    annotated_path: _Bytes = "",
    lang: _Bytes = "vi",
    *,
    return_dict: Literal[True],
) -> list[_Region]: ...
@overload
def extract_text_cpp(
    filepath: _Bytes,
    weights_dir: _Bytes,
    save_annotated: bool = False,
    annotated_path: _Bytes = "",
    lang: _Bytes = "vi",
    return_dict: bool = False,
) -> list[str] | list[_Region]: ...
