#!/usr/bin/env bash
# Builds OLVEN (installing what is missing) and starts it with the given documents.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
olven_setup
exec "$OLVEN_BUILD_DIR/olven" "$@"
