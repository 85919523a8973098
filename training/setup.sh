#!/usr/bin/env bash
# Installs what training needs on a Debian machine (run as root): fonts to
# render with, a word list, the Python packages of requirements-training.txt and
# the training package itself (ozmi_train, editable).
# Idempotent. The engine does not need any of it.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
    fonts-dejavu-core fonts-dejavu-extra fonts-liberation fonts-freefont-ttf fonts-noto-core \
    fonts-noto-mono fonts-crosextra-carlito fonts-crosextra-caladea fonts-urw-base35 fonts-open-sans \
    fonts-lato fonts-roboto-unhinted fonts-texgyre \
    fonts-cantarell fonts-linuxlibertine fonts-ebgaramond fonts-sil-charis fonts-sil-andika fonts-sil-gentium \
    fonts-hack fonts-inconsolata fonts-adobe-sourcesans3 fonts-go fonts-inter fonts-jetbrains-mono fonts-oxygen \
    fonts-vollkorn fonts-stix fonts-cmu fonts-quattrocento fonts-montserrat fonts-cascadia-code fonts-karla \
    fonts-atkinson-hyperlegible fonts-cardo fonts-roboto-slab fonts-anonymous-pro fonts-courier-prime fonts-b612 \
    fonts-manrope fonts-jura fonts-league-spartan fonts-gfs-didot fonts-mononoki \
    fonts-croscore fonts-sil-doulos fonts-sil-gentiumplus fonts-junicode fonts-comfortaa fonts-quicksand \
    fonts-dosis fonts-play fonts-noto-extra \
    fonts-mplus fonts-league-mono fonts-elstob fonts-arapey fonts-mph-2b-damase \
    fonts-clear-sans fonts-yrsa-rasa fonts-yanone-kaffeesatz \
    fonts-sn-pro fonts-pretendard fonts-lmodern \
    wamerican man-db >/dev/null
python3 -m pip install -q -r "$here/requirements-training.txt"
# The package itself, editable: its commands run as `python3 -m ozmi_train.NAME`
# and read the bundled weights and benchmarks/ from this checkout.
python3 -m pip install -q --no-build-isolation -e "$here"
# Face set 3 also draws faces that Debian ships only inside texlive-fonts-extra:
# installing it would pull in all of TeX, so the chosen files are unpacked
# from the package (fetched and checked by apt) to the paths it would install
# them at.
tl="$(mktemp -d)"
trap 'rm -rf "$tl"' EXIT
python3 -c "import os, sys; from ozmi_train import fonts; \
sys.stdout.write(''.join(m + '\n' for m in fonts.texlive_members() if not os.path.exists(m[1:])))" > "$tl/members"
if [ -s "$tl/members" ]; then
    chown _apt "$tl" 2>/dev/null || true  # apt fetches as its own user
    (cd "$tl" && apt-get download -qq "$(python3 -c 'from ozmi_train import fonts; print(fonts.TEXLIVE_PACKAGE)')")
    dpkg-deb --fsys-tarfile "$tl"/texlive-fonts-extra_*.deb | tar -x -C / -T "$tl/members"
fi
python3 -c "from ozmi_train import fonts; \
print(len(fonts.split_faces('train')), 'training faces,', len(fonts.split_faces('heldout')), 'held-out faces')"
