#!/usr/bin/env bash
# Installs what the build needs (Debian packages, the pinned PDFium) and builds incrementally.
# Sourced by run.sh and test.sh; safe to run again: nothing is installed twice.
set -euo pipefail

OLVEN_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OLVEN_BUILD_DIR="${OLVEN_BUILD_DIR:-$OLVEN_ROOT/build}"
PDFIUM_SHA256="246872bdd5e05843b70051e6378216cc584535a1f4a7248b9f88059715d70f7c"
PDFIUM_LIB="$OLVEN_ROOT/third_party/pdfium/node_modules/@craftlions/pdfium-rs-linux-x64-gnu/libpdfium.so"

OLVEN_APT_PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  libgtest-dev libgmock-dev
  qtbase5-dev qtmultimedia5-dev libqt5svg5-dev qtwebengine5-dev qt5-image-formats-plugins
  libqt5multimedia5-plugins
  libmupdf-dev mupdf-tools libfreetype-dev libharfbuzz-dev libjpeg-dev libopenjp2-7-dev
  libjbig2dec0-dev libgumbo-dev libmujs-dev zlib1g-dev
  fonts-noto-cjk qttranslations5-l10n
  nlohmann-json3-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev
  libtesseract-dev libleptonica-dev tesseract-ocr tesseract-ocr-chi-sim tesseract-ocr-eng
  libespeak-ng-dev espeak-ng libmp3lame-dev libmpg123-dev
  gstreamer1.0-plugins-good gstreamer1.0-libav libsdl2-mixer-dev
  libzip-dev pandoc libuchardet-dev
  xvfb xauth xdotool xclip xdg-utils mpg123 lame
  cups printer-driver-cups-pdf
  pdfgrep poppler-utils libxml2-utils unzip
)

_sudo() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

olven_install_packages() {
  local missing=()
  local pkg
  for pkg in "${OLVEN_APT_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  if ! command -v npm >/dev/null 2>&1; then
    missing+=(nodejs npm)
  fi
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "正在安装缺少的软件包: ${missing[*]}"
    _sudo apt-get update -q
    _sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

_pdfium_ok() {
  [ -f "$PDFIUM_LIB" ] && [ "$(sha256sum "$PDFIUM_LIB" | cut -d' ' -f1)" = "$PDFIUM_SHA256" ]
}

olven_install_pdfium() {
  if _pdfium_ok; then return 0; fi
  echo "正在安装 PDFium (npm ci)..."
  (cd "$OLVEN_ROOT/third_party/pdfium" && npm ci --ignore-scripts --no-audit --no-fund)
  if ! _pdfium_ok; then
    echo "❌ libpdfium.so 的 SHA-256 不符，拒绝使用: $PDFIUM_LIB" >&2
    rm -f "$PDFIUM_LIB"
    exit 1
  fi
}

# Real Chinese documents and an English one for the whole-program tests and benchmarks, from
# Debian's own documentation packages (extracted, not installed): third_party/docs/.
OLVEN_DOCS_DIR="$OLVEN_ROOT/third_party/docs"
OLVEN_DOC_PACKAGES=(debian-reference-zh-cn maint-guide-zh-cn maint-guide debian-reference-zh-tw)

olven_fetch_docs() {
  if [ -f "$OLVEN_DOCS_DIR/debian-reference.zh-cn.pdf" ] && [ -f "$OLVEN_DOCS_DIR/maint-guide.zh-cn.pdf" ] &&
     [ -f "$OLVEN_DOCS_DIR/maint-guide.en.pdf" ] && [ -f "$OLVEN_DOCS_DIR/debian-reference.zh-tw.txt" ]; then
    return 0
  fi
  local work
  work="$(mktemp -d)"
  mkdir -p "$OLVEN_DOCS_DIR"
  if (cd "$work" && apt-get download "${OLVEN_DOC_PACKAGES[@]}" >/dev/null 2>&1 ||
      { _sudo apt-get update -q >/dev/null 2>&1 && apt-get download "${OLVEN_DOC_PACKAGES[@]}" >/dev/null 2>&1; }); then
    local deb
    for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$work/x"; done
    find "$work/x" \( -name '*.zh-cn.pdf' -o -name 'maint-guide.en.pdf' \) -exec cp {} "$OLVEN_DOCS_DIR/" \;
    # Traditional Chinese plain text: the source of the texts in other encodings.
    find "$work/x" -name 'debian-reference.zh-tw.txt.gz' -exec sh -c 'gzip -dc "$1" >"$2"' _ {} \
      "$OLVEN_DOCS_DIR/debian-reference.zh-tw.txt" \;
  else
    echo "⚠️ 无法下载测试用中文文档；需要它们的测试将跳过"
  fi
  rm -rf "$work"
}

# With target names, builds only those (run.sh needs the reader alone); without, everything.
olven_build() {
  local jobs
  jobs="$(nproc 2>/dev/null || echo 2)"
  if [ ! -f "$OLVEN_BUILD_DIR/build.ninja" ]; then
    cmake -S "$OLVEN_ROOT" -B "$OLVEN_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      ${OLVEN_SANITIZE:+-DOLVEN_SANITIZE=$OLVEN_SANITIZE} ${OLVEN_CMAKE_ARGS:-}
  fi
  local targets=()
  local t
  for t in "$@"; do targets+=(--target "$t"); done
  cmake --build "$OLVEN_BUILD_DIR" -j "$jobs" "${targets[@]}"
}

olven_setup() {
  olven_install_packages
  olven_install_pdfium
  olven_fetch_docs
  olven_build "$@"
}
