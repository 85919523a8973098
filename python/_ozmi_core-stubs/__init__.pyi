"""OZMI C++ OCR engine with ONNX Runtime backend"""

from typing import Literal, TypedDict, overload

# Exists for type checking only: the shape of one entry of the dictionary
# form, keys in this order.
class _Region(TypedDict):
    text: str
    confidence: float
    box: list[tuple[int, int]]

class OcrEngine:
    """Unified OCR pipeline: Detection → Classification → Recognition.

    Args:
        weights_dir (str): directory containing all .onnx and vocab.json files.
    """

    def __init__(self, weights_dir: str) -> None: ...
    @overload
    def extract(
        self,
        filepath: str,
        lang: str = "vi",
        save_annotated: bool = False,
        annotated_path: str = "",
        return_dict: Literal[False] = False,
    ) -> list[str]: ...
    @overload
    def extract(
        self,
        filepath: str,
        lang: str,
        save_annotated: bool,
        annotated_path: str,
        return_dict: Literal[True],
    ) -> list[_Region]: ...
    @overload
    def extract(
        self,
        filepath: str,
        lang: str = "vi",
        save_annotated: bool = False,
        annotated_path: str = "",
        *,
        return_dict: Literal[True],
    ) -> list[_Region]: ...
    @overload
    def extract(
        self,
        filepath: str,
        lang: str = "vi",
        save_annotated: bool = False,
        annotated_path: str = "",
        return_dict: bool = False,
    ) -> list[str] | list[_Region]: ...

@overload
def extract_text_cpp(
    filepath: str,
    weights_dir: str,
    save_annotated: bool = False,
    annotated_path: str = "",
    lang: str = "vi",
    return_dict: Literal[False] = False,
) -> list[str]: ...
@overload
def extract_text_cpp(
    filepath: str,
    weights_dir: str,
    save_annotated: bool,
    annotated_path: str,
    lang: str,
    return_dict: Literal[True],
) -> list[_Region]: ...
@overload
def extract_text_cpp(
    filepath: str,
    weights_dir: str,
    save_annotated: bool = False,
    annotated_path: str = "",
    lang: str = "vi",
    *,
    return_dict: Literal[True],
) -> list[_Region]: ...
@overload
def extract_text_cpp(
    filepath: str,
    weights_dir: str,
    save_annotated: bool = False,
    annotated_path: str = "",
    lang: str = "vi",
    return_dict: bool = False,
) -> list[str] | list[_Region]: ...
