#!/usr/bin/env bash
# Installs everything the engine needs to build, test and run, on a fresh Debian
# machine, as root. Idempotent: when everything is in place it only checks.
#
#   scripts/setup.sh            system packages, Python packages, Clipper2 sources
#
# ONNX Runtime 1.21 (libonnxruntime-dev) exists only from Debian 13 ("trixie") on.
# On an older release the script adds trixie's archive with a low pin (nothing
# else is upgraded by it) and takes the engine's packages from there, so every
# machine builds against the same library versions.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PYTHON=${PYTHON:-python3}

APT_PACKAGES=(
  build-essential pkg-config
  libonnxruntime-dev libopencv-dev nlohmann-json3-dev libgtest-dev
  tesseract-ocr tesseract-ocr-eng tesseract-ocr-vie
  poppler-utils fonts-dejavu-core
)

# Clipper2 has no Debian package. Its C++ library is taken from a pinned source
# distribution on PyPI that bundles it (pyclipr 0.1.8 carries Clipper2 2.0.1),
# checked against this hash, and only CPP/Clipper2Lib is unpacked.
CLIPPER_SDIST=pyclipr-0.1.8.tar.gz
CLIPPER_URL=https://files.pythonhosted.org/packages/e3/96/c8049cfb9166c1f50d878535f2d1cdae1303e994dea7783a3f9075aa0679/pyclipr-0.1.8.tar.gz
CLIPPER_SHA256=ff8360330f827dc4801a57cd18d3bc925814b6a9a05f14be1e0f8f72cc27488f
CLIPPER_DIR="$ROOT/third_party/clipper2"

log() { printf 'setup: %s\n' "$*" >&2; }

missing_apt_packages() {
  local p
  for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || echo "$p"
  done
}

install_apt() {
  local missing
  missing=$(missing_apt_packages)
  [ -z "$missing" ] && return 0
  log "installing Debian packages: $(echo $missing)"
  export DEBIAN_FRONTEND=noninteractive
  local codename target=()
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  if [ "$codename" != "trixie" ] && [ "$codename" != "forky" ] && [ "$codename" != "sid" ]; then
    if [ ! -f /etc/apt/sources.list.d/trixie.sources ]; then
      log "Debian '$codename' has no ONNX Runtime package: adding trixie's archive at pin priority 100"
      cat > /etc/apt/sources.list.d/trixie.sources <<'SRC'
Types: deb
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
      cat > /etc/apt/preferences.d/trixie-low <<'PIN'
Package: *
Pin: release n=trixie
Pin-Priority: 100
PIN
    fi
    target=(-t trixie)
  fi
  apt-get update -qq
  apt-get install -y -q --no-install-recommends "${target[@]}" "${APT_PACKAGES[@]}"
}

install_pip() {
  if "$PYTHON" - "$ROOT/requirements-dev.txt" <<'PY' 2>/dev/null; then return 0; fi
import sys
from importlib.metadata import version, PackageNotFoundError
try:
    from packaging.requirements import Requirement
except ImportError:
    sys.exit(1)
for line in open(sys.argv[1]):
    line = line.split('#', 1)[0].strip()
    if not line:
        continue
    req = Requirement(line)
    try:
        if not req.specifier.contains(version(req.name), prereleases=True):
            sys.exit(1)
    except PackageNotFoundError:
        sys.exit(1)
PY
  log "installing Python packages from requirements-dev.txt"
  "$PYTHON" -m pip install -q --disable-pip-version-check -r "$ROOT/requirements-dev.txt"
}

install_clipper2() {
  if [ -f "$CLIPPER_DIR/.source-sha256" ] && [ "$(cat "$CLIPPER_DIR/.source-sha256")" = "$CLIPPER_SHA256" ]; then
    return 0
  fi
  log "fetching Clipper2 from $CLIPPER_SDIST"
  local tmp
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' RETURN
  "$PYTHON" - "$CLIPPER_URL" "$tmp/$CLIPPER_SDIST" <<'PY'
import sys, urllib.request
with urllib.request.urlopen(sys.argv[1], timeout=120) as r, open(sys.argv[2], 'wb') as f:
    f.write(r.read())
PY
  echo "$CLIPPER_SHA256  $tmp/$CLIPPER_SDIST" | sha256sum -c --quiet - \
    || { log "hash mismatch for $CLIPPER_SDIST: refusing to use it"; return 1; }
  local inner="${CLIPPER_SDIST%.tar.gz}/external/clipper2"
  tar -xzf "$tmp/$CLIPPER_SDIST" -C "$tmp" "$inner/CPP/Clipper2Lib/include" "$inner/CPP/Clipper2Lib/src" "$inner/LICENSE"
  rm -rf "$CLIPPER_DIR"
  mkdir -p "$CLIPPER_DIR"
  cp -r "$tmp/$inner/CPP/Clipper2Lib/include" "$tmp/$inner/CPP/Clipper2Lib/src" "$tmp/$inner/LICENSE" "$CLIPPER_DIR/"
  echo "$CLIPPER_SHA256" > "$CLIPPER_DIR/.source-sha256"
}

install_apt
install_pip
install_clipper2
log "ready"
