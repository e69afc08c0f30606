#!/bin/busybox sh
# /init of the real-kernel test's guest: loads the SCSI drivers, runs each
# check under a timeout between "=== BEGIN name ===" and
# "=== END name rc=N ===" lines on the console, and powers off.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
# /run as every Linux host has it: veldrun keeps its device locks in /run/lock.
mount -t tmpfs -o mode=0755 tmpfs /run
dmesg -n 1

for m in $(cat /lib/modules/order); do
  case $m in
  scsi_debug.ko) ;; # last, below
  *) insmod /lib/modules/$m ;;
  esac
done
mount -t configfs configfs /sys/kernel/config
# The enclosure: one scsi_debug target of peripheral type 13.
insmod /lib/modules/scsi_debug.ko ptype=13 num_tgts=1 max_luns=1 dev_size_mb=1

# Wait (at most 30 s) for the five SCSI generic nodes and their /dev entries.
i=0
while [ $i -lt 300 ]; do
  n=$(ls /sys/class/scsi_generic 2>/dev/null | wc -l)
  d=$(ls /dev/sg* 2>/dev/null | wc -l)
  [ "$n" -ge 5 ] && [ "$d" -ge 5 ] && break
  sleep 0.1
  i=$((i + 1))
done

section() {
  name=$1
  shift
  echo "=== BEGIN $name ==="
  timeout 60 "$@" 2>&1
  echo "=== END $name rc=$? ==="
}

cd /work
section kernel uname -r
section sg realkernel_guest_check sg
# No tessel.ini: discovery on a guest without supported devices.
section list veldrun --list
section help veldrun -i 1 help
# The same discovery with the library's debug and verbose log.
printf 'DEBUG_LOG_LEVEL_ALL = 3\nDEBUG_LOG_FILE = /tmp/scan.log\n' >/work/tessel.ini
section scan-run veldrun --list
section scan-log cat /tmp/scan.log
rm -f /work/tessel.ini
section sgio realkernel_guest_check sgio
section bars realkernel_guest_check bars
# A kernel SCSI target LUN whose user-space handler answers with the lab's
# Tolvan expander (lab node sg2): a real /dev/sgN enclosure. The handler
# runs before the LUN appears, so the kernel's INQUIRY finds it.
C=/sys/kernel/config/target
mkdir -p $C/core/user_0/tolvan
echo -n dev_config=veld/tolvan-24 >$C/core/user_0/tolvan/control
echo -n dev_size=1048576 >$C/core/user_0/tolvan/control
echo -n 1 >$C/core/user_0/tolvan/enable
realkernel_tcmu_target /lab 2 /dev/uio0 2>/tmp/tcmu.log &
TCMU=$!
W=naa.5001405000000a01
mkdir -p $C/loopback/$W/tpgt_1
echo -n naa.5001405000000a02 >$C/loopback/$W/tpgt_1/nexus
mkdir -p $C/loopback/$W/tpgt_1/lun/lun_0
ln -s $C/core/user_0/tolvan $C/loopback/$W/tpgt_1/lun/lun_0/tolvan
i=0
while [ $i -lt 300 ] && [ "$(ls /sys/class/scsi_generic | wc -l)" -lt 6 ]; do
  sleep 0.1
  i=$((i + 1))
done
section tcmu-sg realkernel_guest_check sg
# The first scan meets the lab's two one-time faults; the second finds the
# expander.
printf 'DEBUG_LOG_LEVEL_ALL = 3\nDEBUG_LOG_FILE = /tmp/tcmu-fault.log\n' >/work/tessel.ini
section tcmu-fault-list veldrun --list
section tcmu-fault-log cat /tmp/tcmu-fault.log
printf 'DEBUG_LOG_LEVEL_ALL = 1\nDEBUG_LOG_FILE = /tmp/tcmu-scan.log\n' >/work/tessel.ini
section tcmu-list veldrun --list
section tcmu-scan-log cat /tmp/tcmu-scan.log
rm -f /work/tessel.ini
section tcmu-expander realkernel_guest_check expander 0x50000000 131072 0x40001000
# The same enclosure through the standard tools (sg3-utils): the lab's
# answers to the SPC and SES commands a real enclosure answers.
SG=""
for d in /sys/class/scsi_generic/*; do
  grep -q VELDLAB "$d/device/vendor" 2>/dev/null && SG=/dev/${d##*/}
done
section peer-node echo "$SG"
section peer-inq sg_inq "$SG"
section peer-vpd0 sg_vpd --page=0x0 "$SG"
section peer-vpd80 sg_vpd --page=0x80 "$SG"
section peer-vpd83 sg_vpd --page=0x83 "$SG"
section peer-vpd-unsupported sg_raw -r 252 "$SG" 12 01 b1 00 fc 00
section peer-inq-cmddt sg_raw -r 36 "$SG" 12 02 00 00 24 00
section peer-ses sg_ses "$SG"
section peer-ses1 sg_ses --page=0x1 "$SG"
section peer-ses2 sg_ses --page=0x2 "$SG"
section peer-senddiag sg_senddiag -l "$SG"
section peer-selftest sg_senddiag -t "$SG"
section peer-requests sg_requests --hex "$SG"
section peer-requests-desc sg_requests --desc --hex "$SG"
# Enclosure control (SEND DIAGNOSTIC page 2, read-modify-write by sg_ses):
# the second fan's identify and the first power supply's fail indicator.
section peer-ses-set sh -c "sg_ses --index=coo,1 --set=ident $SG && sg_ses --index=ps,0 --set=fail $SG"
section peer-ses-get sh -c "sg_ses --index=coo,1 --get=ident $SG; sg_ses --index=ps,0 --get=fail $SG; sg_ses --index=coo,0 --get=ident $SG"
section peer-ses2-after sg_ses --page=0x2 "$SG"
section peer-ses-state od -An -tx1 -N 16 /lab/tolvan-24/ses.bin
# The configuration spaces of a lab switch's ports (dumped on the host) as
# lspci decodes them.
section peer-lspci lspci -F /pci-lab.dump -vv
# veldrun's everyday commands through the real SG path.
section v-show-all veldrun -i 1 show -all
section v-show-ftbl veldrun -i 1 show -ftbl
section v-sasaddr veldrun -i 1 sasaddr
section v-ul veldrun -i 1 ul -r 3 -o /tmp/ul3.bin -s
section v-ul-file sh -c 'dd if=/lab/tolvan-24/flash.bin of=/tmp/r3.bin bs=65536 skip=4 count=1 2>/dev/null; cmp /tmp/r3.bin /tmp/ul3.bin && echo identical; md5sum </tmp/ul3.bin'
# The vendor buffers read by a peer (sg_raw; sg_read_buffer 1.46 ignores -l):
# the first 256 bytes of region 3 (READ BUFFER mode 2, buffer 0x83) against
# veldrun's upload, and the SAS address registers through memory buffer 0xC2.
section peer-read-buffer sh -c "sg_raw -r 256 -o /tmp/rb.bin $SG 3c 02 83 00 00 00 00 01 00 00 2>&1 && dd if=/tmp/ul3.bin of=/tmp/ul3-256.bin bs=256 count=1 2>/dev/null && cmp /tmp/rb.bin /tmp/ul3-256.bin && echo identical"
section peer-read-memory sg_raw -r 8 "$SG" 3c 01 c2 40 00 00 48 00 08 00
section v-cfg veldrun -i 1 cfg -n FE00
section v-cli veldrun -i 1 cli version
# A unit attention veldrun must retry: the handler opens the lab again with
# only a one-time UNIT ATTENTION recorded; the node's counters (the lab's own
# record) show it was answered, and veldrun's run still succeeds.
section ua-arm sh -c "veldlab clear-faults /lab tolvan-24 && veldlab fault /lab tolvan-24 check-ua 1 && veldlab show /lab | grep ' sg2: '"
kill -HUP $TCMU
i=0
while [ $i -lt 100 ] && ! grep -q '^reloaded' /tmp/tcmu.log; do
  sleep 0.1
  i=$((i + 1))
done
printf 'DEBUG_LOG_LEVEL_ALL = 3\nDEBUG_LOG_FILE = /tmp/ua.log\n' >/work/tessel.ini
section ua-sasaddr veldrun -i 1 sasaddr
rm -f /work/tessel.ini
section ua-counters sh -c "veldlab show /lab | grep ' sg2: '"
section ua-log sh -c "grep ' ${SG##*/} CDB ' /tmp/ua.log | head -n 3"
section tcmu-handler-log cat /tmp/tcmu.log
# The serial debug port through the 8250 driver.
section sdb-list veldrun -sdb /dev/ttyS1 list
section sdb-mem realkernel_guest_check sdb /dev/ttyS1
printf 'DEBUG_LOG_LEVEL_ALL = 1\nDEBUG_LOG_FILE = /tmp/locked.log\n' >/work/tessel.ini
section sdb-locked realkernel_guest_check locked /dev/ttyS1
section sdb-locked-log cat /tmp/locked.log
printf 'DEBUG_LOG_LEVEL_ALL = 1\nDEBUG_LOG_FILE = /tmp/silent.log\n' >/work/tessel.ini
section sdb-silent veldrun -sdb /dev/ttyS2 list
section sdb-silent-log cat /tmp/silent.log
rm -f /work/tessel.ini
echo "=== GUEST DONE ==="
sync
poweroff -f
