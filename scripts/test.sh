#!/usr/bin/env bash
# Builds OLVEN (installing what is missing) and runs every test through ctest.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
olven_setup
cd "$OLVEN_BUILD_DIR"
jobs="$(nproc 2>/dev/null || echo 2)"
# Unit tests fail the run at once. The whole-program tests (label whole_program) start real
# processes and an X server, which a loaded machine can stall: only they get a second try.
status=0
ctest --output-on-failure --no-tests=error -j "$jobs" -LE whole_program "$@" || status=$?
ctest --output-on-failure --no-tests=error -j "$jobs" -L whole_program --repeat until-pass:2 "$@" || status=$?
exit "$status"
