#!/bin/sh
# xmltools benchmark: converts generated MANUFACTURING documents with veldrun
# (xmltobin, then bintoxml back with the same template) and validates the same
# documents with `xmllint --schema --noout`, printing our cost as a ratio of
# xmllint's, measured in the same run on the same files.
#
# Cases: a large document (430 pages x 24 elements, about 10,000 elements and a
# 1 MB schema) and a page-count sweep with one element per page, where any
# per-page cost that grows with the page count shows as a growing ratio.
#
# usage: bench/xmltools/run.sh [path/to/veldrun] [callgrind|time]
#   callgrind (the default when valgrind is installed) compares instruction
#   counts, which a busy machine does not disturb; time compares the best of
#   BENCH_REPEATS runs (default 7) of the CPU time (perf stat task-clock) when
#   perf works here, else of the wall time.
# environment: BENCH_SWEEP (page counts, default "500 1000 2000 4000 8000"),
#   BENCH_LIMIT (highest acceptable ratio, default 1.5).
# Exit status 1 when a ratio is above the limit or a round trip differs.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
veldrun=$(realpath "${1:-$here/../../build/default/bin/veldrun}")
if [ -n "${2:-}" ]; then
    mode=$2
elif command -v valgrind >/dev/null 2>&1; then
    mode=callgrind
else
    mode=time
fi
sweep=${BENCH_SWEEP:-500 1000 2000 4000 8000}
limit=${BENCH_LIMIT:-1.5}
repeats=${BENCH_REPEATS:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SOURCE_DATE_EPOCH=1700000000

now() { date +%s.%N; }
if [ "$mode" = time ] && perf stat -x, -e task-clock true >/dev/null 2>&1; then
    clock=cpu
else
    clock=wall
fi

# once CMD...: the time of one run (CPU milliseconds or wall seconds).
once() {
    if [ "$clock" = cpu ]; then
        perf stat -x, -e task-clock "$@" 2>&1 >/dev/null | sed -n 's/^\([0-9.]*\),msec,task-clock.*/\1/p'
        return
    fi
    s=$(now)
    "$@" >/dev/null 2>&1 || true
    e=$(now)
    echo "$e - $s" | bc -l
}

# cost CMD...: instructions executed (callgrind) or the best time (time).
cost() {
    if [ "$mode" = callgrind ]; then
        valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
            sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
        return
    fi
    b=""
    i=0
    while [ $i -lt "$repeats" ]; do
        t=$(once "$@")
        if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
        i=$((i + 1))
    done
    echo "$b"
}

status=0
# check RATIO: "ok" or "OVER" against the limit.
check() {
    if [ "$(echo "$1 <= $limit" | bc -l)" = 1 ]; then
        echo ok
    else
        status=1
        echo OVER
    fi
}

# run NAME PAGES PER_PAGE PRODUCT
run() {
    dir="$work/$1"
    python3 "$here/gen_large.py" "$dir" "$2" "$3" "$4" >/dev/null
    cd "$dir"
    "$veldrun" xmltobin -x large_mfg.xml -o large.bin >/dev/null
    lint=$(cost xmllint --noout --schema large_mfg.xsd large_mfg.xml)
    x2b=$(cost "$veldrun" xmltobin -x large_mfg.xml -o large.bin)
    b2x=$(cost "$veldrun" bintoxml -x large_mfg.xml -b large.bin -o back.xml)
    if "$veldrun" xmltobin -x back.xml -s large_mfg.xsd -o again.bin >/dev/null && cmp -s large.bin again.bin
    then
        rt=identical
    else
        rt=DIFFERENT
        status=1
    fi
    rx=$(echo "scale=2; $x2b / $lint" | bc -l)
    rb=$(echo "scale=2; $b2x / $lint" | bc -l)
    printf '%-26s %6d %8d  %5.2f %-4s  %5.2f %-4s  %s\n' "$1" "$2" $(($2 * $3)) "$rx" "$(check "$rx")" \
        "$rb" "$(check "$rb")" "$rt"
    cd "$work"
    rm -rf "$dir"
}

if [ "$mode" = time ]; then what="best $clock time of $repeats"; else what="instructions, callgrind"; fi
echo "veldrun cost / xmllint --schema --noout cost ($what; limit $limit)"
printf '%-26s %6s %8s  %-10s  %-10s  %s\n' case pages elements xmltobin bintoxml "round trip"
run "large document" 430 24 Vesko
for n in $sweep; do
    run "sweep, 1 element per page" "$n" 1 Orrin
done
exit $status
