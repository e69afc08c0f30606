#!/bin/sh
# Register reads of the port diagnostics against the least their algorithms
# need: `port` (all ports) on each switch of the "ports" lab, and `lm` on one
# lane (time and voltage margining, the narrow eye of port 16, lane 2, of the
# second-generation switch). The lab counts MMIO accesses; every switch
# register read through the CHIME-AXI window costs 3 MMIO reads and 3 MMIO
# writes and every register write 1 MMIO read and 4 MMIO writes, so
#   register writes = (MMIO writes - MMIO reads) / 3
#   register reads  = (MMIO reads - register writes) / 3
# A baseline run (`help`, the same discovery and selection) is subtracted.
# The minimum counts each register the algorithm needs once, and each margin
# exchange's read-back once. Prints reads, minimum, their ratio (goal <= 1.05)
# and the median wall time of RUNS runs under the lab's "instant" timing.
#
#   bench/ports/run.sh [BUILD_DIR] [RUNS]
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/default}
runs=${2:-5}
veldrun=$build/bin/veldrun
veldlab=$build/bin/veldlab
for p in "$veldrun" "$veldlab"; do
  [ -x "$p" ] || { echo "bench/ports: $p not found; build veldrun and veldlab first" >&2; exit 1; }
done

lab=$(mktemp -d "${TMPDIR:-/tmp}/veld-bench-ports.XXXXXX")
trap 'rm -rf "$lab"' EXIT
"$veldlab" init "$lab/lab" --profile ports >/dev/null

count() { "$veldlab" stats "$lab/lab" | awk -v k="$1" '$1 == k { print $2 }'; }

# MMIO reads and writes of one run: "reads writes".
mmio() {
  "$veldlab" stats "$lab/lab" --reset >/dev/null
  TESSEL_LAB=$lab/lab "$veldrun" "$@" >/dev/null 2>&1 || true
  echo "$(count mmio-reads) $(count mmio-writes)"
}

# Register reads and writes of a command beyond the baseline of its device.
registers() {
  index=$1
  shift
  set -- $(mmio -i "$index" help) $(mmio -i "$index" "$@")
  r=$(( $3 - $1 ))
  w=$(( $4 - $2 ))
  regw=$(( (w - r) / 3 ))
  regr=$(( (r - regw) / 3 ))
  echo "$regr $regw"
}

median_ms() {
  times=""
  i=0
  while [ "$i" -lt "$runs" ]; do
    start=$(date +%s%N)
    TESSEL_LAB=$lab/lab "$veldrun" "$@" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    times="$times $(( (end - start) / 1000 ))"
    i=$((i + 1))
  done
  m=$(printf '%s\n' $times | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  echo "$(( m / 1000 )).$(( (m % 1000) / 100 ))"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# Minimum of `port` on a switch: per entry the capability walk (0x04, 0x34,
# 0x48, 0x68), the capability's four further registers and the bus numbers;
# 0x7C per linked downstream port; clock mode and active lanes per station;
# one enable register per 32 ports; the SBR status and the switch id, and the
# lane-enable strap on the second generation.
#   orrin-48:  6 entries (0 16 32 40 116 117), 2 linked downstream, stations
#              0 1 2 7, enables 0x30C 0x310 0x318:  54 + 2 + 8 + 3 + 2 = 69
#   orrin2-48: 5 entries (0 16 32 36 40), 3 linked downstream, stations 0 1 2,
#              enables 0x30C 0x310, strap:           45 + 3 + 6 + 2 + 3 = 59
port1_min=69
port2_min=59
# `lm -port 16 -ln 2 -ec 4 -ts 6 -vs 8` on orrin2-48 (eye: right 3, left 2,
# up 5, down 4): the port properties (59), the link register, the ready bit,
# link control 2, then per exchange its read-back: error limit and no command
# (2), capabilities and no command (2), and per direction with p passed
# steps: the step count and no command (2), 4 per passed step (step, no
# command, clear, no command), the failing step (1), clear and normal
# settings with their no commands (4): 7 + 4p.
#   right p=4: 23, left p=3: 19, up p=6: 31, down p=5: 27
lm_min=$(( 59 + 3 + 2 + 2 + 23 + 19 + 31 + 27 ))

set -- $(registers 1 port)
p1=$1
set -- $(registers 2 port)
p2=$1
set -- $(registers 2 lm -port 16 -ln 2 -ec 4 -ts 6 -vs 8)
lm=$1

echo "Register reads against the minimum (lab 'ports', timing instant)"
printf '%-34s %6s %6s %6s %10s\n' command reads min ratio "wall ms"
printf '%-34s %6s %6s %6s %10s\n' "port (orrin-48, all ports)" "$p1" "$port1_min" "$(ratio "$p1" "$port1_min")" "$(median_ms -i 1 port)"
printf '%-34s %6s %6s %6s %10s\n' "port (orrin2-48, all ports)" "$p2" "$port2_min" "$(ratio "$p2" "$port2_min")" "$(median_ms -i 2 port)"
printf '%-34s %6s %6s %6s %10s\n' "lm (orrin2-48, port 16, lane 2)" "$lm" "$lm_min" "$(ratio "$lm" "$lm_min")" "$(median_ms -i 2 lm -port 16 -ln 2 -ec 4 -ts 6 -vs 8)"
