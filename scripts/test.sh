#!/usr/bin/env bash
# Builds OLVEN (installing what is missing) and runs every test through ctest.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
olven_setup
cd "$OLVEN_BUILD_DIR"
# A test that fails is run once more before it counts as failed: the whole-program tests
# start real processes and an X server, which a loaded machine can stall.
exec ctest --output-on-failure --no-tests=error --repeat until-pass:2 -j "$(nproc 2>/dev/null || echo 2)" "$@"
