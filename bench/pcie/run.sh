#!/bin/sh
# Discovery and listing of 8 PCIe switches: runs `veldrun --list` on a fresh lab
# made from the "switches" profile and prints the lab's configuration reads,
# MMIO accesses and the wall time of the run.
#
#   bench/pcie/run.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR defaults to build/default (it must hold bin/veldrun and bin/veldlab);
# RUNS (default 5) runs are timed and the median wall time is printed. The
# transaction counts are those of one run and do not depend on the machine.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/default}
runs=${2:-5}
veldrun=$build/bin/veldrun
veldlab=$build/bin/veldlab
for p in "$veldrun" "$veldlab"; do
  [ -x "$p" ] || { echo "bench/pcie: $p not found; build veldrun and veldlab first" >&2; exit 1; }
done

lab=$(mktemp -d "${TMPDIR:-/tmp}/veld-bench-pcie.XXXXXX")
trap 'rm -rf "$lab"' EXIT
"$veldlab" init "$lab/lab" --profile switches >/dev/null

count() { "$veldlab" stats "$lab/lab" | awk -v k="$1" '$1 == k { print $2 }'; }

# One run for the transaction counts.
"$veldlab" stats "$lab/lab" --reset >/dev/null
TESSEL_LAB=$lab/lab "$veldrun" --list >"$lab/out.txt"
switches=$(grep -c ' Switch ' "$lab/out.txt" || true)
cfg=$(count config-reads)
mr=$(count mmio-reads)
mw=$(count mmio-writes)

# Timed runs.
times=""
i=0
while [ "$i" -lt "$runs" ]; do
  start=$(date +%s%N)
  TESSEL_LAB=$lab/lab "$veldrun" --list >/dev/null
  end=$(date +%s%N)
  times="$times $(( (end - start) / 1000 ))"
  i=$((i + 1))
done
median=$(printf '%s\n' $times | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')

echo "veldrun --list, lab with 8 PCIe switches (profile 'switches')"
echo "switches listed      $switches"
echo "configuration reads  $cfg"
echo "MMIO reads           $mr"
echo "MMIO writes          $mw"
echo "MMIO per switch      $(( (mr + mw) / (switches > 0 ? switches : 1) ))"
echo "wall time (median of $runs)  $(( median / 1000 )).$(( (median % 1000) / 100 )) ms"
