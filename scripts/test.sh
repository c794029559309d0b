#!/usr/bin/env bash
# Builds OLVEN (installing what is missing) and runs every test through ctest.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
olven_setup
cd "$OLVEN_BUILD_DIR"
exec ctest --output-on-failure --no-tests=error -j "$(nproc 2>/dev/null || echo 2)" "$@"
