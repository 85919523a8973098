#!/usr/bin/env bash
# Installs everything the engine needs to build, test and run, on a fresh Debian
# machine, as root. Idempotent: when everything is in place it only checks.
#
#   scripts/setup.sh            system packages, Python packages, Clipper2 sources
#
# ONNX Runtime 1.21 (libonnxruntime-dev) exists only from Debian 13 ("trixie") on.
# On an older release the script adds trixie from the same Debian archive the
# machine's apt sources already use, with a low pin (nothing else is upgraded by
# it), and takes the engine's packages from there, so every machine builds
# against the same library versions.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PYTHON=${PYTHON:-python3}

APT_PACKAGES=(
  build-essential pkg-config
  libonnxruntime-dev libopencv-dev nlohmann-json3-dev libgtest-dev
  tesseract-ocr tesseract-ocr-eng tesseract-ocr-vie
  poppler-utils fonts-dejavu-core
)

# Clipper2 has no Debian package: cmake/fetch_clipper2.py takes its C++ library
# from a pinned source distribution (by name, version and hash, through pip).
CLIPPER_DIR="$ROOT/third_party/clipper2"

log() { printf 'setup: %s\n' "$*" >&2; }

missing_apt_packages() {
  local p
  for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || echo "$p"
  done
}

# The archive URI of the first apt source that carries the release itself
# (suite exactly CODENAME, not -security or -updates), in one-line
# (sources.list, *.list) or deb822 (*.sources) form, under /etc/apt (or
# $OZMI_APT_DIR).
debian_archive_uri() {
  local codename=$1 f etc=${OZMI_APT_DIR:-/etc/apt}
  local files=()
  for f in "$etc/sources.list" "$etc"/sources.list.d/*.list "$etc"/sources.list.d/*.sources; do
    [ -f "$f" ] && files+=("$f")
  done
  [ ${#files[@]} -gt 0 ] || return 1
  awk -v want="$codename" '
    function flush() {
      if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " want " ") && uris != "" && enabled != "no") {
        split(uris, u, " "); print u[1]; found = 1; exit
      }
      types = ""; suites = ""; uris = ""; enabled = ""
    }
    FNR == 1 { flush() }
    /^[[:space:]]*#/ { next }
    FILENAME ~ /\.sources$/ {
      if ($0 ~ /^[[:space:]]*$/) { flush(); next }
      line = $0; key = tolower(line); sub(/:.*/, "", key); sub(/^[^:]*:[[:space:]]*/, "", line)
      if (key == "types") types = line
      else if (key == "uris") uris = line
      else if (key == "suites") suites = line
      else if (key == "enabled") enabled = tolower(line)
      next
    }
    $1 == "deb" {
      i = 2
      if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
      if ($(i + 1) == want) { print $i; found = 1; exit }
    }
    END { if (!found) flush(); exit !found }
  ' "${files[@]}"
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
      local uri
      uri=$(debian_archive_uri "$codename") || {
        log "no apt source for Debian '$codename' itself found in /etc/apt; add Debian 13 (trixie) by hand"
        return 1
      }
      log "using $uri, the archive of the machine's own '$codename' source"
      cat > /etc/apt/sources.list.d/trixie.sources <<SRC
Types: deb
URIs: $uri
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
  "$PYTHON" "$ROOT/cmake/fetch_clipper2.py" "$CLIPPER_DIR" >/dev/null
}

install_apt
install_pip
install_clipper2
log "ready"
