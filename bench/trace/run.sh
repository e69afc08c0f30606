#!/bin/sh
# fwtrace end to end: a lab expander serving a synthetic trace of MiB MiB
# (lab.json field "trace-mib", at most 15: the buffer protocol's 24-bit offset
# and length reach no further than 16 MiB; default 15), decoded and printed by `veldrun -i 1 fwtrace`
# with standard output to /dev/null. Prints the trace bytes per second of the
# process's CPU time (everything: start-up, discovery, the 512 KiB chunk
# reads, the lab's own model in the same process, the decode and the print
# path) and its peak RSS (getrusage of the child).
#
#   bench/trace/run.sh [BUILD_DIR] [MiB]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/default}
mib=${2:-15}
veldrun=$build/bin/veldrun
veldlab=$build/bin/veldlab
for p in "$veldrun" "$veldlab"; do
  [ -x "$p" ] || { echo "bench/trace: $p not found; build veldrun and veldlab first" >&2; exit 1; }
done
lab=$(mktemp -d "${TMPDIR:-/tmp}/veld-bench-trace.XXXXXX")
trap 'rm -rf "$lab"' EXIT
"$veldlab" init "$lab/lab" --profile empty >/dev/null
python3 - "$lab/lab/lab.json" "$mib" <<'PY'
import json, sys
path, mib = sys.argv[1], int(sys.argv[2])
doc = json.load(open(path))
doc["devices"] = [{"name": "tolvan-trace", "type": "expander",
                   "reach": {"scsi": {"sg": 0}}, "family": "tolvan", "component-id": "0x246",
                   "sas-address": "0x500605b0000272bf", "trace-mib": mib}]
json.dump(doc, open(path, "w"), indent=1)
PY
python3 - "$veldrun" "$lab/lab" "$mib" <<'PY'
import os, resource, subprocess, sys, time
veldrun, lab, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
env = dict(os.environ, TESSEL_LAB=lab)
# A first run creates the device's state; the second is measured.
subprocess.run([veldrun, "-i", "1", "fwtrace"], env=env, stdout=subprocess.DEVNULL, check=True)
before = resource.getrusage(resource.RUSAGE_CHILDREN)
start = time.monotonic()
with open(os.devnull, "w") as null:
    r = subprocess.run([veldrun, "-i", "1", "fwtrace"], env=env, stdout=null)
wall = time.monotonic() - start
after = resource.getrusage(resource.RUSAGE_CHILDREN)
cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
size = mib << 20
print("veldrun fwtrace, %d MiB synthetic trace served by the lab expander, output to /dev/null" % mib)
print("exit status %d, wall %.3f s, CPU %.3f s, %.1f MB/s of trace per CPU second, peak RSS %d KiB"
      % (r.returncode, wall, cpu, size / 1e6 / cpu, after.ru_maxrss))
print("load average %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
PY
