#!/usr/bin/env bash
# Builds OLVEN (installing what is missing) and runs every test through ctest.
#   scripts/test.sh [--sanitize=address|thread] [CTEST ARGS...]
# --sanitize=address builds with AddressSanitizer and UBSan in build-asan/, --sanitize=thread
# with ThreadSanitizer in build-tsan/ (OLVEN_BUILD_DIR overrides either), and runs the same
# tests there: any report fails the test whose process (or whose started program) made it.
set -euo pipefail
sanitize=""
if [ "$#" -gt 0 ]; then
  case "$1" in
    --sanitize=address | --sanitize=thread) sanitize="${1#--sanitize=}"; shift ;;
    --sanitize=*) echo "未知的 --sanitize 取值: ${1#--sanitize=}（可用 address 或 thread）" >&2; exit 2 ;;
  esac
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -n "$sanitize" ]; then
  export OLVEN_SANITIZE="$sanitize"
  if [ "$sanitize" = address ]; then
    export OLVEN_BUILD_DIR="${OLVEN_BUILD_DIR:-$root/build-asan}"
  else
    export OLVEN_BUILD_DIR="${OLVEN_BUILD_DIR:-$root/build-tsan}"
  fi
  supp="$root/scripts/sanitizers"
  # Reports of the libraries alone (Qt, PDFium, fontconfig, ...) are named in these files.
  export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  export UBSAN_OPTIONS="suppressions=$supp/ubsan.supp:print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
  export TSAN_OPTIONS="suppressions=$supp/tsan.supp:second_deadlock_stack=1:print_suppressions=0:ignore_noninstrumented_modules=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
fi
. "$root/scripts/setup.sh"
olven_setup
cd "$OLVEN_BUILD_DIR"
jobs="$(nproc 2>/dev/null || echo 2)"
# The unit tests first, then the whole-program tests (label whole_program: real processes on
# an X server of their own). Every test runs once: a failure counts.
status=0
ctest --output-on-failure --no-tests=error -j "$jobs" -LE whole_program "$@" || status=$?
ctest --output-on-failure --no-tests=error -j "$jobs" -L whole_program "$@" || status=$?
exit "$status"
