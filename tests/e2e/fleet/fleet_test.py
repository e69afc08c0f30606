#!/usr/bin/env python3
"""The fleet collection (contrib/ansible) run by ansible-playbook against four local hosts.

Each host has its own device lab (host variable veldrun_lab) with two PCIe switches:
h1 and h2 below the baseline, h3 at it, h4 with a flash that fails to program. The test
reads what each host did from a recording callback and what the devices hold from the
labs' flash files, byte for byte, with its own code.

Usage: fleet_test.py BUILD_DIR SOURCE_DIR. Exit status 77 (skipped) without ansible-playbook.
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
HOSTS = ['h1', 'h2', 'h3', 'h4']
# The lab's factory layout of chip select 0: firmware copy 1 and copy 2, 2 MiB each.
COPY_OFFSET = {1: 0x200000, 2: 0x400000}
COPY_SIZE = 0x200000
# The two switches of fleet-lab.json: lab device name, model, image, version, copy.
SWITCHES = [
    dict(device='orrin-96', model='KRV70096*', family='orrin', version='1.2.5.0', copy=1),
    dict(device='orrin2-b0', model='KRV71*', family='orrin2', version='1.3.0.0', copy=2),
]
# Lab files that every veldrun run changes, reads included: the transaction counters, the
# virtual clock, the host-written registers and the SPI controller's configuration writes
# of discovery, and the device locks. Everything else a device holds must stay the same.
VOLATILE = ('counters', 'clock', 'registers.bin', 'spi-controller-writes')
TOOL_MESSAGE = 'Unable to complete the flash write operation. Flash write failed (d).'

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print('FAIL: ' + what)
    return ok


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def lab_state(lab):
    """Hashes of the lab's files that only a change to a device may change."""
    state = {}
    for folder, dirs, files in os.walk(lab):
        dirs[:] = [d for d in dirs if d != 'locks']
        for name in files:
            if name in VOLATILE:
                continue
            path = os.path.join(folder, name)
            with open(path, 'rb') as f:
                state[os.path.relpath(path, lab)] = sha256(f.read())
    return state


def lab_unchanged(lab, before, what):
    """Checks that no device file of the lab changed since `before`."""
    now = lab_state(lab)
    changed = sorted(n for n in set(now) | set(before) if now.get(n) != before.get(n))
    return check(not changed, '%s: lab %s changed: %s' % (what, os.path.basename(lab), ', '.join(changed)))


def flash(lab, device):
    with open(os.path.join(lab, device, 'flash-cs0.bin'), 'rb') as f:
        return f.read()


class Fleet:
    def __init__(self, build, source, work):
        self.bin = os.path.join(build, 'bin')
        self.source = source
        self.work = work
        self.here = os.path.join(source, 'tests', 'e2e', 'fleet')
        self.labs = dict((h, os.path.join(work, 'labs', h)) for h in HOSTS)
        self.runs = 0

    def tool(self, args, lab=None):
        env = dict(os.environ)
        if lab:
            env['TESSEL_LAB'] = lab
        p = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if p.returncode != 0:
            raise RuntimeError('%s: exit status %d\n%s' % (' '.join(args), p.returncode, p.stdout))
        return p.stdout

    def setup(self):
        w = self.work
        collections = os.path.join(w, 'collections', 'ansible_collections', 'veldrun')
        os.makedirs(collections)
        os.symlink(os.path.join(self.source, 'contrib', 'ansible'), os.path.join(collections, 'fleet'))
        os.makedirs(os.path.join(w, 'labs'))
        for h in HOSTS:
            self.tool([os.path.join(self.bin, 'veldlab'), 'init', self.labs[h],
                       '--profile', os.path.join(self.here, 'fleet-lab.json')])
        for s in SWITCHES:
            s['image'] = os.path.join(w, '%s-%s.bin' % (s['family'], s['version']))
            self.tool([os.path.join(self.bin, 'veldlab'), 'make-firmware', s['family'], s['image'],
                       '--fw-version', s['version']])
            with open(s['image'], 'rb') as f:
                s['bytes'] = f.read()
        # h3 is at the baseline already; h4's first switch fails to program its flash.
        for i, s in enumerate(SWITCHES, 1):
            self.tool([os.path.join(self.bin, 'veldrun'), '-i', str(i), 'dl', '-f', s['image'],
                       '-r', str(s['copy']), '-s'], lab=self.labs['h3'])
        self.tool([os.path.join(self.bin, 'veldlab'), 'fault', self.labs['h4'], 'orrin-96',
                   'flash-program-fail', '0'])
        # The download restarts the switch firmware, which is READY again after 200 ms of the
        # lab's clock: one read-only run lets h3's firmware agent get there before the test
        # takes the labs' state.
        self.tool([os.path.join(self.bin, 'veldrun'), '--list'], lab=self.labs['h3'])

        # A veldrun that notes every run (lab and arguments) before it runs the real one.
        self.calls = os.path.join(w, 'veldrun-calls')
        self.logged = os.path.join(w, 'veldrun-logged')
        with open(self.logged, 'w') as f:
            f.write('#!/bin/sh\nprintf "%%s %%s\\n" "$TESSEL_LAB" "$*" >> "%s"\nexec "%s" "$@"\n'
                    % (self.calls, os.path.join(self.bin, 'veldrun')))
        os.chmod(self.logged, 0o755)

        with open(os.path.join(w, 'ansible.cfg'), 'w') as f:
            f.write('[defaults]\n'
                    'callback_plugins = %s\n'
                    'callbacks_enabled = fleet_record\n'
                    'retry_files_enabled = False\n'
                    'forks = 4\n'
                    'local_tmp = %s\n'
                    'remote_tmp = %s\n'
                    % (os.path.join(self.here, 'callback_plugins'),
                       os.path.join(w, 'ansible-tmp'), os.path.join(w, 'ansible-remote-tmp')))
        for name, order in (('inventory', HOSTS), ('inventory-h4-first', ['h4', 'h3', 'h1', 'h2'])):
            with open(os.path.join(w, name), 'w') as f:
                f.write('[fleet]\n')
                for h in order:
                    f.write('%s veldrun_lab=%s\n' % (h, self.labs[h]))
                f.write('\n[fleet:vars]\nansible_connection=local\n'
                        'ansible_python_interpreter={{ ansible_playbook_python }}\n'
                        'veldrun_program=%s\n' % os.path.join(self.bin, 'veldrun'))
        self.baseline = [dict(model=s['model'], version=s['version'], image=s['image'],
                              sha256=sha256(s['bytes']), copy=s['copy']) for s in SWITCHES]

    def playbook(self, playbook, extra, inventory='inventory', options=()):
        """Runs ansible-playbook; returns its exit status and the recorded task results."""
        self.runs += 1
        self.started = time.monotonic()
        record = os.path.join(self.work, 'record-%d' % self.runs)
        vars_file = os.path.join(self.work, 'vars-%d.json' % self.runs)
        with open(vars_file, 'w') as f:
            json.dump(dict(dict(veldrun_baseline=self.baseline, veldrun_become=False,
                                veldrun_serial=2, veldrun_max_fail_percentage=50), **extra), f)
        env = dict(os.environ, ANSIBLE_CONFIG=os.path.join(self.work, 'ansible.cfg'),
                   ANSIBLE_COLLECTIONS_PATH=os.path.join(self.work, 'collections'),
                   ANSIBLE_HOME=os.path.join(self.work, 'ansible-home'),
                   ANSIBLE_NOCOLOR='1', FLEET_RECORD=record)
        env.pop('TESSEL_LAB', None)
        p = subprocess.run(['ansible-playbook', '-i', os.path.join(self.work, inventory),
                            '-e', '@' + vars_file] + list(options) + [playbook],
                           cwd=self.work, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        records = []
        if os.path.exists(record):
            with open(record) as f:
                records = [json.loads(line) for line in f]
        return p.returncode, records, p.stdout


def task(records, name):
    """{host: record} of one task."""
    return dict((r['host'], r) for r in records if r['task'] == name)


FACTS = 'Read the devices with veldrun'
DRY = 'What the baseline would change'
ROLL = 'Bring the switches to the baseline'


def main():
    if len(sys.argv) != 3:
        print('usage: fleet_test.py BUILD_DIR SOURCE_DIR')
        return 2
    if not shutil.which('ansible-playbook'):
        print('SKIP: ansible-playbook is not installed (Debian package ansible-core; '
              'scripts/install-deps installs it)')
        return SKIP
    work = tempfile.mkdtemp(prefix='fleet-test-')
    try:
        fleet = Fleet(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), work)
        fleet.setup()
        run(fleet)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print('%d check(s) failed' % len(failures))
        return 1
    print('fleet: all checks passed')
    return 0


def run(fleet):
    site = os.path.join(fleet.source, 'contrib', 'ansible', 'playbooks', 'site.yml')
    labs = fleet.labs
    factory = dict((h, dict((s['device'], flash(labs[h], s['device'])) for s in SWITCHES)) for h in HOSTS)
    state = dict((h, lab_state(labs[h])) for h in HOSTS)

    def show(rc, out, what):
        print('--- %s: ansible-playbook exit status %d (%.1f s)' % (what, rc, time.monotonic() - fleet.started))
        if failures:
            print(out)

    # 1. A wrong sha256 fails every host in the firmware module before it runs veldrun:
    # the only runs are the facts task's (--list and show), and no lab changes.
    wrong = [dict(b) for b in fleet.baseline]
    wrong[1]['sha256'] = '0' * 64
    rc, rec, out = fleet.playbook(site, dict(veldrun_baseline=wrong, veldrun_program=fleet.logged,
                                             veldrun_serial=4))
    show(rc, out, 'wrong sha256')
    check(rc == 2, 'wrong sha256: exit status %d, not 2' % rc)
    roll = task(rec, ROLL)
    for h in HOSTS:
        r = roll.get(h)
        check(r is not None and r['status'] == 'failed' and
              'has sha256 %s, not %s; nothing was sent to any device' % (sha256(SWITCHES[1]['bytes']), '0' * 64)
              in (r['msg'] or ''), 'wrong sha256: %s: %s' % (h, r))
    with open(fleet.calls) as f:
        calls = [line.split(' ', 1) for line in f.read().splitlines()]
    for h in HOSTS:
        mine = sorted(args for lab, args in calls if lab == labs[h])
        facts_calls = sorted(['--json - --list', '--json - -pci 0000:01:00.0 show', '--json - -pci 0001:20:00.0 show'])
        check(mine == facts_calls, 'wrong sha256: %s ran %s, expected only the facts runs %s' % (h, mine, facts_calls))
        lab_unchanged(labs[h], state[h], 'wrong sha256')

    # 2. Rolling batches: with h4 and h3 in the first batch of two and no failure allowed,
    # h4's failure (half of its batch) stops the rollout there; h1 and h2 are not touched.
    rc, rec, out = fleet.playbook(site, dict(veldrun_serial=2, veldrun_max_fail_percentage=0),
                                  inventory='inventory-h4-first')
    show(rc, out, 'h4 first, max_fail_percentage 0')
    roll = task(rec, ROLL)
    got = dict((h, r['status']) for h, r in roll.items())
    check(rc == 2, 'h4 first: exit status %d, not 2' % rc)
    check(got == dict(h4='failed', h3='ok'), 'h4 first: the rollout did not stop after the first batch: %s' % got)
    for h in ['h1', 'h2', 'h3']:
        lab_unchanged(labs[h], state[h], 'h4 first')
    state['h4'] = lab_state(labs['h4'])

    # 3. Check mode reports what would change and changes no lab file.
    rc, rec, out = fleet.playbook(site, dict(veldrun_dry_run_first=True), options=['--check'])
    show(rc, out, 'check mode')
    check(rc == 0, 'check mode: exit status %d, not 0' % rc)
    for name in (DRY, ROLL):
        t = task(rec, name)
        got = dict((h, t[h]['status'] if h in t else None) for h in HOSTS)
        check(got == dict(h1='changed', h2='changed', h3='ok', h4='changed'), 'check mode: %s: %s' % (name, got))
        if 'h1' in t:
            acts = [(r['device'], r['copy'], r['before'], r['version'], r['action']) for r in t['h1']['results']]
            check(acts == [('0000:01:00.0', 1, '01.02.03.04', '01.02.05.00', 'would dl'),
                           ('0001:20:00.0', 2, '01.02.03.03', '01.03.00.00', 'would dl')],
                  'check mode: h1 results %s' % acts)
    for h in HOSTS:
        lab_unchanged(labs[h], state[h], 'check mode')

    # 4. The rollout, dry run first: h1 and h2 updated, h3 left alone, only h4 fails, with
    # the tool's message.
    rc, rec, out = fleet.playbook(site, dict(veldrun_dry_run_first=True))
    show(rc, out, 'rollout')
    check(rc == 2, 'rollout: exit status %d, not 2' % rc)
    dry, roll = task(rec, DRY), task(rec, ROLL)
    got = dict((h, dry[h]['status'] if h in dry else None) for h in HOSTS)
    check(got == dict(h1='changed', h2='changed', h3='ok', h4='changed'), 'rollout: dry run: %s' % got)
    got = dict((h, roll[h]['status'] if h in roll else None) for h in HOSTS)
    check(got == dict(h1='changed', h2='changed', h3='ok', h4='failed'), 'rollout: %s' % got)
    if 'h4' in roll:
        check(TOOL_MESSAGE in (roll['h4']['msg'] or '') and
              roll['h4']['msg'].startswith('veldrun 0000:01:00.0 dl -f '),
              "rollout: h4's message is not the tool's: %s" % roll['h4']['msg'])
    if 'h1' in roll:
        acts = [(r['device'], r['before'], r['after'], r['action']) for r in roll['h1']['results']]
        check(acts == [('0000:01:00.0', '01.02.03.04', '01.02.05.00', 'dl'),
                       ('0001:20:00.0', '01.02.03.03', '01.03.00.00', 'dl')], 'rollout: h1 results %s' % acts)
    for h in ['h1', 'h2']:
        for s in SWITCHES:
            now, before = flash(labs[h], s['device']), factory[h][s['device']]
            start, image = COPY_OFFSET[s['copy']], s['bytes']
            check(now[start:start + len(image)] == image,
                  'rollout: %s %s: copy %d does not hold the image byte for byte' % (h, s['device'], s['copy']))
            check(now[start + len(image):start + COPY_SIZE] == b'\xff' * (COPY_SIZE - len(image)),
                  'rollout: %s %s: copy %d is not erased behind the image' % (h, s['device'], s['copy']))
            check(now[:start] == before[:start] and now[start + COPY_SIZE:] == before[start + COPY_SIZE:],
                  'rollout: %s %s: flash outside copy %d changed' % (h, s['device'], s['copy']))
    lab_unchanged(labs['h3'], state['h3'], 'rollout')
    facts = task(rec, FACTS).get('h3')
    if check(facts is not None and facts['facts'], 'rollout: no facts of h3'):
        v = facts['facts']['veldrun']
        got = [(d['name'], d['model'], d['reach'], d['lab'], d.get('firmware')) for d in v['devices']]
        check(v['lab'] == labs['h3'] and got == [
            ('0000:01:00.0', 'KRV70096 B0', 'pcie', True, dict(copy1='01.02.05.00', copy2='01.02.03.03')),
            ('0001:20:00.0', 'KRV71096 B0', 'pcie', True, dict(copy1='01.02.03.04', copy2='01.03.00.00'))],
            'rollout: facts of h3: lab %s, devices %s' % (v['lab'], got))
    for h in HOSTS:
        state[h] = lab_state(labs[h])

    # 5. A second run changes nothing: h1 to h3 are at the baseline, h4 fails again.
    rc, rec, out = fleet.playbook(site, dict())
    show(rc, out, 'second run')
    changed = [(r['host'], r['task']) for r in rec if r['changed']]
    check(changed == [], 'second run: changes reported: %s' % changed)
    roll = task(rec, ROLL)
    got = dict((h, roll[h]['status'] if h in roll else None) for h in HOSTS)
    check(got == dict(h1='ok', h2='ok', h3='ok', h4='failed'), 'second run: %s' % got)
    for h in ['h1', 'h2', 'h3']:
        lab_unchanged(labs[h], state[h], 'second run')

    # 6. Counters: the first snapshot stands above the threshold (port 16 of the first
    # switch has errors) and fails the host; the second grows by nothing and passes.
    counters = os.path.join(fleet.here, 'counters.yml')
    state_file = os.path.join(fleet.work, 'counters-h1.json')
    rc, rec, out = fleet.playbook(counters, dict(state_file=state_file, threshold=4))
    show(rc, out, 'counters, first')
    r = task(rec, 'Port error counters').get('h1')
    check(rc == 2 and r is not None and r['status'] == 'failed' and r['msg'] ==
          'counters above the threshold 4: 0000:01:00.0 port 16 PortRx 5, 0000:01:00.0 port 16 RecDiag 7',
          'counters, first: %s' % (r and r['msg']))
    with open(state_file) as f:
        snap = json.load(f)
    check(snap.get('0000:01:00.0', {}).get('16') ==
          dict(PortRx=5, BadTLP=3, BadDLLP=2, RecDiag=7, LinkDown=2, SerdesError=0),
          'counters, first: snapshot %s' % snap.get('0000:01:00.0'))
    rc, rec, out = fleet.playbook(counters, dict(state_file=state_file, threshold=4))
    show(rc, out, 'counters, second')
    r = task(rec, 'Port error counters').get('h1')
    ok = rc == 0 and r is not None and r['status'] == 'ok'
    if check(ok, 'counters, second: %s' % (r and r['msg'])):
        deltas = r['facts']['veldrun_counters']['deltas']
        check(deltas['0000:01:00.0']['16']['RecDiag'] == 0 and
              all(v == 0 for ports in deltas.values() for c in ports.values() for v in c.values()),
              'counters, second: deltas %s' % deltas)


if __name__ == '__main__':
    sys.exit(main())
