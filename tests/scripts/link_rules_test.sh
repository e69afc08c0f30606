#!/usr/bin/env bash
# The link-rule check accepts the build's own link graph and refuses the same
# graph with planted edges against the direction of dependency, a target
# without a rule and libcrypto outside the lab tool.
set -euo pipefail
check="$1"
graph="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$check" "$graph" || { echo "the build's link graph was refused"; exit 1; }

# Adds `dep` to the link list of `target` in the copy.
plant() {
  sed -i -E "s|^($1 [^:]*:.*)\$|\\1 $2|" "$work/graph.txt"
  grep -q -E "^$1 [^:]*:.* $2\$" "$work/graph.txt" || { echo "target $1 not in the graph"; exit 1; }
}
cp "$graph" "$work/graph.txt"
plant veld_switch veld_expander      # the two command modules link each other
plant veld_expander veld_switch
plant veld_fwsvc veld_expander       # the shared services reach back into a module
plant veld_cli veld_shell            # a base library links upwards
plant veld_switch_image veld_cli     # the image formats reach the console
plant veld_lab tessel                # the lab reaches the library above the platform
plant veldlab veld_shell             # the lab tool links veldrun's shell
plant veldrun OpenSSL::Crypto        # libcrypto outside the lab tool
plant veld_testsupport veld_shell    # tests/ is not checked
printf 'veld_newlib newlib: veld_cli tessel\n' >>"$work/graph.txt"
set +e
out=$("$check" "$work/graph.txt")
status=$?
set -e
expected='veld_cli -> veld_shell: forbidden link
veld_expander -> veld_switch: forbidden link
veld_fwsvc -> veld_expander: forbidden link
veld_lab -> tessel: forbidden link
veld_newlib (newlib): no link rule for this target
veld_switch -> veld_expander: forbidden link
veld_switch_image -> veld_cli: forbidden link
veldlab -> veld_shell: forbidden link
veldrun -> OpenSSL::Crypto: forbidden link
check-links: 9 forbidden link(s) or unruled target(s); see docs/architecture.md'
if [ "$status" -ne 1 ] || [ "$(printf '%s\n' "$out" | sort)" != "$(printf '%s\n' "$expected" | sort)" ]; then
  echo "status $status, output:"
  printf '%s\n' "$out"
  diff <(printf '%s\n' "$expected" | sort) <(printf '%s\n' "$out" | sort) || true
  exit 1
fi
echo "planted link edges and unruled targets refused"
