#!/usr/bin/env bash
# What `make demo` and `make check` build, read from make's dry run: the demo builds
# only the programs it runs (veldrun and veldlab) before it runs them; check builds
# every target of both presets.
set -euo pipefail
src=${1:?usage: demo_targets_test.sh SOURCE_DIR}
fail() { echo "FAIL: $*"; exit 1; }

demo=$(make -s -n -C "$src" demo)
builds=$(grep -E '^cmake --build' <<<"$demo" || true)
[ "$(wc -l <<<"$builds")" -eq 1 ] || fail "make demo runs more than one build: $builds"
targets=$(sed -n 's/.*--target //p' <<<"$builds")
[ "$targets" = "veldrun veldlab" ] || fail "make demo builds '$targets', not 'veldrun veldlab'"
grep -qx './scripts/demo' <<<"$demo" || fail "make demo does not run scripts/demo"
[ "$(grep -n -E '^cmake --build' <<<"$demo" | cut -d: -f1)" -lt "$(grep -n -x './scripts/demo' <<<"$demo" | cut -d: -f1)" ] ||
  fail "make demo runs the demo before building"

check=$(make -s -n -C "$src" check)
while read -r line; do
  case $line in
    *--target*) fail "make check builds only some targets: $line" ;;
  esac
done < <(grep -E '^cmake --build' <<<"$check")
[ "$(grep -c -E '^cmake --build --preset (default|asan)' <<<"$check")" -eq 2 ] || fail "make check does not build both presets"
echo "make demo builds: $targets; make check builds everything"
