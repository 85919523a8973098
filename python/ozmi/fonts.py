"""A TrueType font that has the Vietnamese letters, for the searchable PDF's
text layer and the preview image. The engine's own drawing (OpenCV's simple
font) covers printable ASCII only."""
from __future__ import annotations

from functools import lru_cache
from pathlib import Path
from typing import Optional

# Debian's fonts-dejavu-core first (scripts/setup.sh installs it), then other
# common packages with full Vietnamese coverage.
CANDIDATES = (
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
    "/usr/share/fonts/truetype/freefont/FreeSans.ttf",
)

# A sample of the letters a Vietnamese text needs beyond ASCII.
VIETNAMESE_SAMPLE = "ăâđêôơưạảấầẩẫậắằẳẵặẹẻẽếềểễệỉịọỏốồổỗộớờởỡợụủứừửữựỳỵỷỹ"


@lru_cache(maxsize=None)
def unicode_font() -> Optional[Path]:
    """The first installed candidate font, or None."""
    for candidate in CANDIDATES:
        if Path(candidate).is_file():
            return Path(candidate)
    return None
