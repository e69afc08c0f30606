#!/usr/bin/env bash
# The include-rule check refuses planted includes across the forbidden lines
# and accepts the same tree without them.
set -euo pipefail
check="$1"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/{shell,lab,boot/core,switch/cmd,expander/cmd,tessel/core,tessel/platform,tessel/transport/pcie,cli}
touch "$tree"/tessel/tessel.h "$tree"/tessel/platform/platform.h "$tree"/cli/output.h
printf '#include "cli/output.h"\n#include "tessel/tessel.h"\n' >"$tree"/shell/good.cpp
printf '#include "tessel/platform/platform.h"\n' >"$tree"/tessel/transport/pcie/good.cpp
printf '#include "core/zlbc.h"\n' >"$tree"/boot/good.c
printf '#include "fwsvc/commands.h"\n' >"$tree"/switch/cmd/good.cpp
printf '#include "fwsvc/proto/buffer.h"\n' >"$tree"/expander/cmd/good.cpp
touch "$tree"/boot/core/zlbc.h
"$check" "$tree" || { echo "a clean tree was refused"; exit 1; }

printf '#include "tessel/platform/platform.h"\n' >"$tree"/shell/bad.cpp
printf '\n#include "cli/output.h"\n' >"$tree"/lab/bad.cpp
printf '#include "../tessel/tessel.h"\n' >"$tree"/boot/bad.c
printf '#include "shell/cli.h"\n' >"$tree"/switch/cmd/bad.cpp
printf '#include "tessel/platform/platform.h"\n' >"$tree"/tessel/core/bad.cpp
printf '#include "expander/cmd/cfg.h"\n' >"$tree"/switch/cmd/bad2.cpp
printf '#include "switch/commands.h"\n' >"$tree"/expander/cmd/bad.cpp
set +e
out=$("$check" "$tree")
status=$?
set -e
expected='boot/bad.c:1: forbidden include "../tessel/tessel.h"
expander/cmd/bad.cpp:1: forbidden include "switch/commands.h"
lab/bad.cpp:2: forbidden include "cli/output.h"
shell/bad.cpp:1: forbidden include "tessel/platform/platform.h"
switch/cmd/bad.cpp:1: forbidden include "shell/cli.h"
switch/cmd/bad2.cpp:1: forbidden include "expander/cmd/cfg.h"
tessel/core/bad.cpp:1: forbidden include "tessel/platform/platform.h"
check-includes: 7 forbidden include(s); see docs/architecture.md'
if [ "$status" -ne 1 ] || [ "$(printf '%s\n' "$out" | sort)" != "$(printf '%s\n' "$expected" | sort)" ]; then
  echo "status $status, output:"
  printf '%s\n' "$out"
  exit 1
fi
echo "planted includes refused"
