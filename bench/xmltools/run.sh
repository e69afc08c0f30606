#!/bin/sh
# xmltools benchmark: converts a large generated MANUFACTURING document with
# veldrun (xmltobin, then bintoxml) and validates the same document with
# xmllint --schema, printing the times and our time as a ratio of xmllint's.
# usage: bench/xmltools/run.sh [path/to/veldrun] [pages] [elements-per-page] [repeats]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
veldrun=$(realpath "${1:-$here/../../build/default/bin/veldrun}")
pages=${2:-250}
per_page=${3:-24}
repeats=${4:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/gen_large.py" "$work" "$pages" "$per_page"
cd "$work"
export SOURCE_DATE_EPOCH=1700000000

now() { date +%s.%N; }
best() { # best wall time of $repeats runs of "$@"
    b=""
    i=0
    while [ $i -lt "$repeats" ]; do
        s=$(now); "$@" >/dev/null 2>&1 || true; e=$(now)
        t=$(echo "$e - $s" | bc -l)
        if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
        i=$((i + 1))
    done
    echo "$b"
}

"$veldrun" xmltobin -x large_mfg.xml -o large.bin >/dev/null
t_lint=$(best xmllint --noout --schema large_mfg.xsd large_mfg.xml)
t_x2b=$(best "$veldrun" xmltobin -x large_mfg.xml -o large.bin)
t_b2x=$(best "$veldrun" bintoxml -x large_mfg.xml -b large.bin -o back.xml)
t_start=$(best "$veldrun" xmltobin)
cmp -s large.bin "$(
    "$veldrun" xmltobin -x back.xml -s large_mfg.xsd -o again.bin >/dev/null && echo again.bin
)" && rt=identical || rt=DIFFERENT
printf '%-40s %8.3f s\n' "xmllint --schema --noout" "$t_lint"
printf '%-40s %8.3f s  ratio %.2f\n' "veldrun xmltobin" "$t_x2b" "$(echo "$t_x2b / $t_lint" | bc -l)"
printf '%-40s %8.3f s  ratio %.2f\n' "veldrun bintoxml" "$t_b2x" "$(echo "$t_b2x / $t_lint" | bc -l)"
printf '%-40s %8.3f s\n' "veldrun start-up (option error only)" "$t_start"
printf '%-40s %s (%s bytes)\n' "round trip image" "$rt" "$(wc -c < large.bin)"
