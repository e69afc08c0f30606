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
# Then the same listing on labs of 16 and 128 switches (eight per PCI segment,
# lab.json written here): configuration reads and wall time per switch, and
# the growth of the time per switch from 16 to 128 (1.0 = linear, as on a
# host; the lab's lookup of a PCI function by address is indexed).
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

# Scaling: 16 and 128 switches.
scale() {
  n=$1
  d=$lab/scale-$n
  "$veldlab" init "$d" --profile empty >/dev/null
  python3 - "$d/lab.json" "$n" <<'PY'
import json, sys
path, n = sys.argv[1], int(sys.argv[2])
doc = json.load(open(path))
doc["devices"] = [{"name": "sw-%d" % k, "type": "switch",
                   "reach": {"pcie": {"segment": k // 8, "bus": 1 + 30 * (k % 8), "device": 0,
                                      "function": 0}},
                   "device-id": "0xC010", "revision": "0xB0", "lanes": 24, "mode-strap": 0}
                  for k in range(n)]
json.dump(doc, open(path, "w"), indent=1)
PY
  TESSEL_LAB=$d "$veldrun" --list >/dev/null   # creates the devices' state
  "$veldlab" stats "$d" --reset >/dev/null
  TESSEL_LAB=$d "$veldrun" --list >"$d.out"
  listed=$(grep -c ' Switch ' "$d.out" || true)
  reads=$("$veldlab" stats "$d" | awk '$1 == "config-reads" { print $2 }')
  times=""
  i=0
  while [ "$i" -lt "$runs" ]; do
    start=$(date +%s%N)
    TESSEL_LAB=$d "$veldrun" --list >/dev/null
    end=$(date +%s%N)
    times="$times $(( (end - start) / 1000 ))"
    i=$((i + 1))
  done
  med=$(printf '%s\n' $times | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  echo "$n $listed $reads $med"
}
set -- $(scale 16) $(scale 128)
echo
echo "veldrun --list on labs of N switches (median of $runs runs)"
echo "N     listed  config reads  reads/switch  wall ms  us/switch"
echo "$1 $2 $3 $4 $5 $6 $7 $8" | awk '{
  printf "%-5d %-7d %-13d %-13d %-8.1f %.0f\n", $1, $2, $3, $3 / $1, $4 / 1000, $4 / $1
  printf "%-5d %-7d %-13d %-13d %-8.1f %.0f\n", $5, $6, $7, $7 / $5, $8 / 1000, $8 / $5
  printf "time per switch, 128 against 16: %.2f (1.0 = linear)\n", ($8 / $5) / ($4 / $1) }'
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
