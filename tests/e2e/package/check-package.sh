#!/usr/bin/env bash
# The installation and the Debian package, checked from the outside:
#  1. `cmake --install` into a scratch prefix puts every file in its FHS place, and
#     veldlab run from there finds the profiles installed beside it;
#  2. cpack builds the .deb with versioned library dependencies; lintian finds no error
#     or warning in it; unpacked with dpkg -x into a scratch root, its veldrun and
#     veldlab run, its manual pages render without warnings and its completion script
#     loads.
# Usage: check-package.sh BUILD_DIR
set -uo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# expect_eq WHAT WANT GOT
expect_eq() {
  [ "$2" = "$3" ] || fail "$1: want '$2', got '$3'"
}
expect_file() {
  [ -f "$1" ] || fail "missing file $1"
}

# Checks a tree installed under $1 (its prefix): files, programs, profile lookup.
check_tree() {
  local prefix=$1 what=$2
  for f in bin/veldrun bin/veldlab share/man/man1/veldrun.1.gz share/man/man1/veldlab.1.gz \
    share/bash-completion/completions/veldrun share/bash-completion/completions/veldlab \
    share/veldrun/profiles/demo.json share/veldrun/xml/vesko_mfg.xml share/veldrun/xml/vesko_mfg.xsd \
    share/veldrun/xml/orrin2_sbr.xsd share/doc/veldrun/README.md.gz share/doc/veldrun/copyright \
    share/doc/veldrun/changelog.gz; do
    expect_file "$prefix/$f"
  done
  [ -x "$prefix/bin/veldrun" ] || fail "$what: bin/veldrun is not executable"

  local out
  out=$("$prefix/bin/veldrun" --help 2>&1)
  expect_eq "$what: veldrun --help status" 0 $?
  expect_eq "$what: veldrun --help first line" "veldrun - Help Option" "$(head -n 1 <<<"$out")"

  # Run from a folder outside the source tree, without VELDLAB_PROFILES: the
  # profiles must come from the installed tree.
  local work=$scratch/work-$what
  mkdir -p "$work"
  out=$(cd "$work" && env -u VELDLAB_PROFILES "$prefix/bin/veldlab" init --help)
  grep -qF "NAME is a profile of $prefix/share/veldrun/profiles " <<<"$out" ||
    fail "$what: veldlab does not look in the installed profiles: $out"
  out=$(cd "$work" && env -u VELDLAB_PROFILES "$prefix/bin/veldlab" init lab --profile demo 2>&1)
  expect_eq "$what: veldlab init status" 0 $?
  expect_eq "$what: veldlab init" "Created lab lab from profile demo with 9 device(s)." "$out"
  out=$(cd "$work" && TESSEL_LAB=$work/lab "$prefix/bin/veldrun" --list 2>&1)
  expect_eq "$what: veldrun --list status" 0 $?
  grep -q '^  1) ' <<<"$out" || fail "$what: veldrun --list shows no device: $out"

  # Manual pages render without warnings; the completion script loads in bash.
  for page in veldrun veldlab; do
    local err
    err=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$prefix/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
    expect_eq "$what: man $page warnings" "" "$err"
  done
  out=$(bash --norc --noprofile -c "source '$prefix/share/bash-completion/completions/veldlab' && complete -p veldrun veldlab" 2>&1)
  expect_eq "$what: completion" $'complete -F _veldrun veldrun\ncomplete -F _veldlab veldlab' "$out"
}

# 1. cmake --install
if cmake --install "$build" --prefix "$scratch/prefix" >"$scratch/install.log" 2>&1; then
  check_tree "$scratch/prefix" install
else
  fail "cmake --install failed: $(cat "$scratch/install.log")"
fi

# 2. the Debian package
if cpack --config "$build/CPackConfig.cmake" -B "$scratch/cpack" -D CPACK_OUTPUT_FILE_PREFIX="$scratch/deb" \
  >"$scratch/cpack.log" 2>&1; then
  debs=("$scratch"/deb/*.deb)
  if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    fail "cpack made no single .deb: ${debs[*]}"
  else
    deb=${debs[0]}
    expect_eq "package name" veldrun "$(dpkg-deb -f "$deb" Package)"
    # The dependencies are the libraries the programs link, each with its least
    # version (from dpkg-shlibdeps).
    depends=$(dpkg-deb -f "$deb" Depends)
    for dep in libc6 libstdc++6 libxml2 libedit2 libssl3; do
      [[ ", $depends" == *", $dep (>= "* ]] || fail "Depends lacks a versioned $dep: $depends"
    done
    maintainer=$(dpkg-deb -f "$deb" Maintainer)
    grep -qE '^[^<]+ <[^@ ]+@[^@ >]+>$' <<<"$maintainer" || fail "Maintainer is not 'Name <address>': $maintainer"
    grep -q '@localhost' <<<"$maintainer" && fail "Maintainer address is on localhost: $maintainer"
    # lintian, as Debian's archive runs it: no error and no warning.
    if command -v lintian >/dev/null; then
      tags=$(lintian --fail-on error,warning "$deb" 2>&1)
      status=$?
      tags=$(grep -v 'running with root privileges' <<<"$tags")
      [ "$status" -eq 0 ] || fail "lintian (status $status): $tags"
    else
      fail "lintian is not installed (scripts/install-deps installs it)"
    fi
    dpkg -x "$deb" "$scratch/root"
    check_tree "$scratch/root/usr" deb
    # Nothing outside /usr.
    extra=$(cd "$scratch/root" && find . -mindepth 1 -maxdepth 1 ! -name usr)
    expect_eq "package files outside /usr" "" "$extra"
  fi
else
  fail "cpack failed: $(cat "$scratch/cpack.log")"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package and installation: all checks passed"
