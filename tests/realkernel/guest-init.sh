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
echo -n dev_config=veld/tolvan-48 >$C/core/user_0/tolvan/control
echo -n dev_size=1048576 >$C/core/user_0/tolvan/control
echo -n 1 >$C/core/user_0/tolvan/enable
realkernel_tcmu_target /lab 2 /dev/uio0 2>/tmp/tcmu.log &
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
