#!/bin/sh
# fwtrace end to end: a lab expander serving a synthetic trace of MiB MiB
# (lab.json field "trace-mib", at most 15: the buffer protocol's 24-bit offset
# and length reach no further than 16 MiB; default 15), decoded and printed by
# `veldrun -i 1 fwtrace` with standard output to /dev/null. Prints, in one run:
#   - the trace bytes per second of the process's CPU time (everything:
#     start-up, discovery, the 512 KiB chunk reads, the lab's own model in the
#     same process, the decode and the print path), the best of three runs,
#     and its ratio to the goal of 400 MB/s;
#   - the lab's own share: the CPU time its trace writer takes to make the
#     same trace (bench_trace_decode times that writer), and the figure
#     without it;
#   - floors measured in the same run: `cat` of a file of the trace's size to
#     /dev/null, and the in-process decode and print path of bench_trace_decode;
#   - the peak RSS (getrusage of the child) against the trace size.
#
#   bench/trace/run.sh [BUILD_DIR] [MiB]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/default}
mib=${2:-15}
veldrun=$build/bin/veldrun
veldlab=$build/bin/veldlab
decode=$build/bin/bench_trace_decode
for p in "$veldrun" "$veldlab" "$decode"; do
  [ -x "$p" ] || { echo "bench/trace: $p not found; build veldrun, veldlab and bench_trace_decode first" >&2; exit 1; }
done
lab=$(mktemp -d "${TMPDIR:-/tmp}/veld-bench-trace.XXXXXX")
trap 'rm -rf "$lab"' EXIT
"$veldlab" init "$lab/lab" --profile empty >/dev/null
python3 - "$lab" "$mib" <<'PY'
import json, sys
root, mib = sys.argv[1], int(sys.argv[2])
path = "%s/lab/lab.json" % root
doc = json.load(open(path))
doc["devices"] = [{"name": "tolvan-trace", "type": "expander",
                   "reach": {"scsi": {"sg": 0}}, "family": "tolvan", "component-id": "0x246",
                   "sas-address": "0x500605b0000272bf", "trace-mib": mib}]
json.dump(doc, open(path, "w"), indent=1)
PY
python3 - "$veldrun" "$decode" "$lab" "$mib" <<'PY'
import os, re, resource, subprocess, sys, time
veldrun, decode, lab, mib = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
size = mib << 20
mb = size / 1e6
goal = 400.0

def child(argv, env=None):
    """CPU seconds, wall seconds, peak RSS KiB and exit status of one child."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    with open(os.devnull, "w") as null:
        r = subprocess.run(argv, env=env, stdout=null)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return cpu, wall, after.ru_maxrss, r.returncode

def fwtrace(name):
    env = dict(os.environ, TESSEL_LAB="%s/%s" % (lab, name))
    # A first run creates the device's state; the next three are measured.
    subprocess.run([veldrun, "-i", "1", "fwtrace"], env=env, stdout=subprocess.DEVNULL, check=True)
    return [child([veldrun, "-i", "1", "fwtrace"], env) for _ in range(3)]

runs = fwtrace("lab")
cpu = min(r[0] for r in runs)
status = max(r[3] for r in runs)
peak = max(r[2] for r in runs)

# Floor: cat of a file of the trace's size.
raw = "%s/raw.bin" % lab
with open(raw, "wb") as f:
    f.write(os.urandom(size))
cats = [child(["cat", raw]) for _ in range(3)]
catCpu = max(min(c[0] for c in cats), 1e-4)

# In-process figures and the lab writer's share.
out = subprocess.run([decode, str(mib)], capture_output=True, text=True).stdout
def grab(pattern):
    m = re.search(pattern, out, re.M)
    return float(m.group(1)) if m else float("nan")
writer = grab(r"^lab writer: ([0-9.]+) ms cpu") / 1e3
decodeRate = grab(r"^decode +\S+ +\S+ +\S+ +([0-9.]+)")
printRate = grab(r"^print path +\S+ +\S+ +\S+ +([0-9.]+)")
walkRate = grab(r"^floor word walk +\S+ +\S+ +\S+ +([0-9.]+)")

rate = mb / cpu
print("veldrun fwtrace, %d MiB synthetic trace served by the lab expander, output to /dev/null" % mib)
print("end to end: exit status %d, CPU %.3f s (best of %s s), wall %.3f s; %.1f MB/s of trace per CPU second, "
      "%.2f of the %.0f MB/s goal" % (status, cpu, " ".join("%.3f" % r[0] for r in runs), min(r[1] for r in runs),
                                      rate, rate / goal, goal))
if writer == writer and cpu > writer:
    own = mb / (cpu - writer)
    print("  of which the lab's writer making the trace: %.3f s; without it %.1f MB/s, %.2f of the goal"
          % (writer, own, own / goal))
print("floor, cat of a %d MiB file to /dev/null: CPU %.4f s, %.0f MB/s; fwtrace / floor %.1f x"
      % (mib, catCpu, mb / catCpu, cpu / catCpu))
print("in process (bench_trace_decode, CPU time): decode %.1f MB/s, through the print path %.1f MB/s "
      "(%.2f of the goal), statement walk without rendering %.1f MB/s"
      % (decodeRate, printRate, printRate / goal, walkRate))
print("peak RSS %d KiB, %.2f x the trace size (the lab's copy of the trace, the fetched trace and the "
      "program; the decode adds one 64 KiB output piece)" % (peak, peak * 1024.0 / size))
print("load average %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
PY
