#!/usr/bin/env bash
# Builds OLVEN (installing what is missing) and runs every test through ctest.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
olven_setup
cd "$OLVEN_BUILD_DIR"
jobs="$(nproc 2>/dev/null || echo 2)"
# The unit tests first, then the whole-program tests (label whole_program: real processes on
# an X server of their own). Every test runs once: a failure counts.
status=0
ctest --output-on-failure --no-tests=error -j "$jobs" -LE whole_program "$@" || status=$?
ctest --output-on-failure --no-tests=error -j "$jobs" -L whole_program "$@" || status=$?
exit "$status"
