#!/usr/bin/env bash
# Boots the installed Debian cloud kernel in QEMU (software emulation) with a
# busybox initramfs that carries veldrun, the guest checker and their shared
# libraries, runs guest-init.sh inside and powers off.
#
#   boot-guest.sh BUILD_DIR OUT_DIR
#
# The guest has virtio-scsi and pvscsi adapters with a disk and a CD each,
# scsi_debug as an enclosure (peripheral type 13), later a kernel SCSI target
# LUN (tcm_loop + target_core_user) answered by a lab expander, a second 16550 UART whose
# host end is `veldlab serve-sdb` on a pseudo-terminal, a third one that
# nobody answers, and PCI functions with BARs: edu, ivshmem-plain backed by
# OUT_DIR/ivshmem.bin, and a root/upstream/downstream port chain.
#
# Left in OUT_DIR: console.log (the guest's results between "=== BEGIN name"
# and "=== END name rc=N" lines), sdb.trace (the serial frames), lab/ (the
# served lab), scsi-lab/ (the guest's lab as it started), pci-lab/ (the lab
# whose configuration spaces the guest's lspci decodes), ivshmem.bin,
# qemu.err.
set -euo pipefail

build=$(cd "$1" && pwd)
out=$2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)

fail() {
  echo "boot-guest: $*" >&2
  exit 1
}

kver=$(ls /usr/lib/modules 2>/dev/null | grep -- '-cloud-amd64$' | sort -V | tail -n 1 || true)
[ -n "$kver" ] || fail "no cloud kernel in /usr/lib/modules (scripts/install-deps installs linux-image-cloud-amd64)"
kernel=/boot/vmlinuz-$kver
[ -r "$kernel" ] || fail "cannot read $kernel"
command -v qemu-system-x86_64 >/dev/null || fail "qemu-system-x86_64 missing (package qemu-system-x86)"
command -v cpio >/dev/null || fail "cpio missing"
busybox=""
for b in /bin/busybox /usr/bin/busybox; do
  if [ -x "$b" ] && ! ldd "$b" >/dev/null 2>&1; then busybox=$b; break; fi
done
[ -n "$busybox" ] || fail "no static busybox (package busybox-static)"
modprobe=$(command -v modprobe || echo /usr/sbin/modprobe)

# --- the initramfs -----------------------------------------------------------
root=$out/initramfs
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,run,sys,tmp,work,lib/modules}
cp "$busybox" "$root/bin/busybox"
cp "$here/guest-init.sh" "$root/init"
chmod 755 "$root/init"

# The programs without their debug sections (a smaller image boots faster).
copy_with_libs() {
  if command -v strip >/dev/null; then
    strip --strip-debug -o "$root/bin/$(basename "$1")" "$1"
  else
    cp "$1" "$root/bin/"
  fi
  ldd "$1" | grep -o '/[^ ]*' | while read -r lib; do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
}
copy_with_libs "$build/bin/veldrun"
copy_with_libs "$build/bin/veldlab"
copy_with_libs "$build/bin/realkernel_guest_check"
copy_with_libs "$build/bin/realkernel_tcmu_target"
# The standard tools the guest runs as peers of the lab's enclosure.
for tool in sg_inq sg_vpd sg_ses sg_senddiag sg_requests sg_raw lspci; do
  path=$(command -v "$tool" || true)
  [ -n "$path" ] || fail "$tool missing (scripts/deps/realkernel.txt: sg3-utils, pciutils)"
  copy_with_libs "$path"
done

# Kernel modules in load order (dependencies first, each once).
: >"$root/lib/modules/order"
for m in virtio_pci virtio_scsi vmw_pvscsi sd_mod sr_mod sg scsi_debug tcm_loop target_core_user; do
  "$modprobe" -S "$kver" --show-depends "$m" | awk '$1 == "insmod" { print $2 }' | while read -r ko; do
    name=$(basename "$ko")
    if ! grep -qx "$name" "$root/lib/modules/order"; then
      cp "$ko" "$root/lib/modules/$name"
      echo "$name" >>"$root/lib/modules/order"
    fi
  done
done
# A lab of its own for the guest: its expander answers behind the kernel's
# SCSI target (realkernel_tcmu_target). OUT_DIR/scsi-lab stays as it was
# made, for the host side's comparison.
rm -rf "$out/scsi-lab"
"$build/bin/veldlab" init "$out/scsi-lab" >/dev/null
cp -a "$out/scsi-lab" "$root/lab"
# Its first command meets a UNIT ATTENTION, and the first data-in command
# that succeeds moves 4 bytes less than asked (the kernel reports a residual).
"$build/bin/veldlab" fault "$root/lab" tolvan-24 check-ua 1 >/dev/null
"$build/bin/veldlab" fault "$root/lab" tolvan-24 short-transfer 1 >/dev/null
# The configuration spaces of a lab with switch ports in physical slots, for
# the guest's lspci (lspci -F reads this dump).
rm -rf "$out/pci-lab"
"$build/bin/veldlab" init "$out/pci-lab" --profile ports >/dev/null
TESSEL_LAB="$out/pci-lab" "$build/bin/realkernel_guest_check" pcidump >"$root/pci-lab.dump" ||
  fail "cannot dump the configuration spaces of $out/pci-lab"
(cd "$root" && find . | cpio -o -H newc --quiet) >"$out/initramfs.cpio"

# --- the host's ends -----------------------------------------------------------
# The lab and the switch served on the second UART.
rm -rf "$out/lab"
"$build/bin/veldlab" init "$out/lab" >/dev/null
# The served switch needs a flash part with the lab's factory image (the
# window at 0x10000000 read over the port has contents to compare); give it
# one when the profile has none.
python3 - "$out/lab/lab.json" <<'PY'
import json, sys
path = sys.argv[1]
with open(path) as f:
    lab = json.load(f)
for d in lab["devices"]:
    if d["name"] == "orrin2-b0" and not d.get("flash"):
        d["flash"] = [{"cs": 0, "part": "0xEF601800", "contents": "factory"}]
with open(path, "w") as f:
    json.dump(lab, f, indent=2)
PY
sdb_pid=""
qemu_pid=""
cleanup() {
  [ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null || true
  if [ -n "$sdb_pid" ]; then
    kill -TERM "$sdb_pid" 2>/dev/null || true
    wait "$sdb_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
exec {sdb_fd}< <(exec "$build/bin/veldlab" serve-sdb "$out/lab" orrin2-b0 --trace "$out/sdb.trace" 2>"$out/serve-sdb.err")
sdb_pid=$!
pty=""
read -r -t 30 -u "$sdb_fd" pty || true
[ -n "$pty" ] && [ -e "$pty" ] || fail "veldlab serve-sdb printed no terminal ($(cat "$out/serve-sdb.err"))"

# The ivshmem file: 1 MiB, byte i = i mod 251 (a pattern the guest's BAR2 shows).
python3 -c "import sys; sys.stdout.buffer.write(bytes(i % 251 for i in range(1 << 20)))" >"$out/ivshmem.bin"

# --- the guest -------------------------------------------------------------------
# Every step inside has its own timeout; this one bounds the whole boot
# (software emulation on a loaded machine can take a minute).
timeout_s=${REALKERNEL_TIMEOUT:-240}
set +e
timeout -k 5 "$timeout_s" qemu-system-x86_64 \
  -machine q35 -accel tcg -cpu max -smp 1 -m 512 \
  -nographic -no-reboot -nodefaults \
  -kernel "$kernel" -initrd "$out/initramfs.cpio" \
  -append "console=ttyS0,115200 loglevel=1 panic=-1 8250.nr_uarts=4 rdinit=/init" \
  -chardev file,id=con,path="$out/console.log" -serial chardev:con \
  -chardev serial,id=sdb,path="$pty" -device isa-serial,chardev=sdb,index=1 \
  -chardev null,id=silent -device isa-serial,chardev=silent,index=2 \
  -device virtio-scsi-pci,id=vscsi \
  -drive if=none,id=vd0,format=raw,file=null-co://,file.size=64M,file.read-zeroes=on \
  -device scsi-hd,bus=vscsi.0,drive=vd0 \
  -drive if=none,id=vc0,format=raw,file=null-co://,file.size=1M,file.read-zeroes=on,media=cdrom \
  -device scsi-cd,bus=vscsi.0,drive=vc0 \
  -device pvscsi,id=pv \
  -drive if=none,id=pd0,format=raw,file=null-co://,file.size=64M,file.read-zeroes=on \
  -device scsi-hd,bus=pv.0,drive=pd0 \
  -drive if=none,id=pc0,format=raw,file=null-co://,file.size=1M,file.read-zeroes=on,media=cdrom \
  -device scsi-cd,bus=pv.0,drive=pc0 \
  -device edu \
  -object memory-backend-file,id=shm,mem-path="$out/ivshmem.bin",size=1M,share=on \
  -device ivshmem-plain,memdev=shm \
  -device pcie-root-port,id=rp,chassis=1,slot=1 \
  -device x3130-upstream,id=up,bus=rp \
  -device xio3130-downstream,id=dn,bus=up,chassis=2,slot=0 \
  >"$out/qemu.out" 2>"$out/qemu.err" </dev/null &
qemu_pid=$!
wait "$qemu_pid"
rc=$?
qemu_pid=""
set -e
if [ "$rc" -ne 0 ]; then
  echo "boot-guest: qemu ended with status $rc" >&2
  tail -n 20 "$out/qemu.err" >&2
  exit 1
fi
grep -q '^=== GUEST DONE ===' "$out/console.log" || fail "the guest did not finish its checks (see $out/console.log)"
exit 0
