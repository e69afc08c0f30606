#!/usr/bin/env bash
# The include-rule check refuses planted includes across the forbidden lines,
# written "..." or <...>, and source files in folders without a rule, and
# accepts the same tree without them.
set -euo pipefail
check="$1"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/{shell,lab,boot/core,switch/cmd,switch/image,expander/cmd,fwsvc/proto,tessel/core,tessel/base} \
         "$tree"/tessel/platform \
         "$tree"/{tessel/transport/pcie,cli,tests/unit,bench}
touch "$tree"/tessel/tessel.h "$tree"/tessel/platform/platform.h "$tree"/cli/output.h "$tree"/tessel/base/device.h \
      "$tree"/tessel/transport/pcie/pcie.h
printf '#include "cli/output.h"\n#include <tessel/tessel.h>\n#include <string>\n' >"$tree"/shell/good.cpp
printf '#include "tessel/platform/platform.h"\n#include "tessel/base/device.h"\n' >"$tree"/tessel/transport/pcie/good.cpp
printf '#include "tessel/transport/pcie/pcie.h"\n#include "tessel/base/device.h"\n' >"$tree"/tessel/core/good.cpp
printf '#include "core/zlbc.h"\n#include <stdint.h>\n' >"$tree"/boot/good.c
printf '#include "fwsvc/commands.h"\n' >"$tree"/switch/cmd/good.cpp
printf '#include "fwsvc/proto/buffer.h"\n#include "switch/image/verdict.h"\n' >"$tree"/expander/cmd/good.cpp
printf '#include "switch/image/verdict.h"\n#include "tessel/bytes.h"\n' >"$tree"/switch/image/good.cpp
printf '#include "switch/image/fw_image.h"\n' >"$tree"/fwsvc/proto/good.cpp
# tests/ and bench/ are not checked.
printf '#include "lab/lab.h"\n#include "tessel/core/good.h"\n' >"$tree"/tests/unit/good.cpp
printf '#include "shell/cli.h"\n' >"$tree"/bench/good.cpp
touch "$tree"/boot/core/zlbc.h
"$check" "$tree" || { echo "a clean tree was refused"; exit 1; }

# Forbidden quoted includes.
printf '#include "tessel/platform/platform.h"\n' >"$tree"/shell/bad.cpp
printf '\n#include "cli/output.h"\n' >"$tree"/lab/bad.cpp
printf '#include "../tessel/tessel.h"\n' >"$tree"/boot/bad.c
printf '#include "shell/cli.h"\n' >"$tree"/switch/cmd/bad.cpp
printf '#include "tessel/platform/platform.h"\n' >"$tree"/tessel/core/bad.cpp
printf '#include "fwsvc/cfg.h"\n' >"$tree"/switch/cmd/bad2.cpp
printf '#include "switch/commands.h"\n' >"$tree"/expander/cmd/bad.cpp
printf '#include "expander/module.h"\n' >"$tree"/fwsvc/proto/bad.cpp
# The image formats print nothing: no console header.
printf '#include "cli/output.h"\n' >"$tree"/switch/image/bad.cpp
# Angle-bracket includes of project headers count the same.
printf '#include <vector>\n#include <expander/cmd/flash.h>\n' >"$tree"/switch/cmd/angle.cpp
printf '#include <shell/cli.h>\n' >"$tree"/cli/angle.cpp
printf '#include <lab/backend.h>\n' >"$tree"/boot/angle.c
# Core and transport one way: neither the transports nor the platform
# include the core; the platform includes no transport.
printf '#include "tessel/core/device.h"\n' >"$tree"/tessel/transport/pcie/up.cpp
printf '#include <tessel/core/library.h>\n' >"$tree"/tessel/platform/up.cpp
printf '#include "tessel/transport/pcie/pcie.h"\n' >"$tree"/tessel/platform/up2.cpp
printf '#include "tessel/core/device.h"\n' >"$tree"/tessel/base/up.h
# Source files in folders that have no rule.
mkdir -p "$tree"/newmodule/sub "$tree"/tools/newtool "$tree"/tessel/newlayer
printf '#include "tessel/tessel.h"\n' >"$tree"/newmodule/sub/file.cpp
printf '#include "tessel/tessel.h"\n' >"$tree"/tessel/newlayer/file.h
printf 'int main() { return 0; }\n' >"$tree"/tools/newtool/main.cpp
set +e
out=$("$check" "$tree")
status=$?
set -e
expected='boot/angle.c:1: forbidden include <lab/backend.h>
boot/bad.c:1: forbidden include "../tessel/tessel.h"
cli/angle.cpp:1: forbidden include <shell/cli.h>
expander/cmd/bad.cpp:1: forbidden include "switch/commands.h"
fwsvc/proto/bad.cpp:1: forbidden include "expander/module.h"
lab/bad.cpp:2: forbidden include "cli/output.h"
newmodule/sub/file.cpp: no include rule for its folder
shell/bad.cpp:1: forbidden include "tessel/platform/platform.h"
switch/cmd/angle.cpp:2: forbidden include <expander/cmd/flash.h>
switch/cmd/bad.cpp:1: forbidden include "shell/cli.h"
switch/cmd/bad2.cpp:1: forbidden include "fwsvc/cfg.h"
switch/image/bad.cpp:1: forbidden include "cli/output.h"
tessel/base/up.h:1: forbidden include "tessel/core/device.h"
tessel/core/bad.cpp:1: forbidden include "tessel/platform/platform.h"
tessel/newlayer/file.h: no include rule for its folder
tessel/platform/up.cpp:1: forbidden include <tessel/core/library.h>
tessel/platform/up2.cpp:1: forbidden include "tessel/transport/pcie/pcie.h"
tessel/transport/pcie/up.cpp:1: forbidden include "tessel/core/device.h"
tools/newtool/main.cpp: no include rule for its folder
check-includes: 19 forbidden include(s) or unruled file(s); see docs/architecture.md'
if [ "$status" -ne 1 ] || [ "$(printf '%s\n' "$out" | sort)" != "$(printf '%s\n' "$expected" | sort)" ]; then
  echo "status $status, output:"
  printf '%s\n' "$out"
  diff <(printf '%s\n' "$expected" | sort) <(printf '%s\n' "$out" | sort) || true
  exit 1
fi
echo "planted includes and unruled files refused"
