#!/usr/bin/env bash
# Builds the reader alone (installing what is missing) and starts it with the given documents.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
olven_setup olven
if [ "$(id -u)" -eq 0 ]; then
  echo "⚠️ 以 root 身份运行：AI 侧边栏的网页组件需要以普通用户身份启动 OLVEN。"
fi
exec "$OLVEN_BUILD_DIR/olven" "$@"
