#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: veldrun_counters
short_description: Error counters of a host's PCIe switch ports, with deltas and a threshold
description:
  - Runs C(veldrun counters) on every switch of the device list (over PCIe or in-band)
    and returns the counters of every port as the fact C(veldrun_counters).
  - With an earlier snapshot (C(previous), or the file C(state_file) on the managed host) it
    also returns how much each counter grew since then. The new snapshot is written to
    C(state_file) (not in check mode).
  - With C(threshold), the host fails when any counter grew by more than that (or, without
    an earlier snapshot, stands above it).
  - Reads only; the counters are not cleared.
options:
  veldrun:
    description: The veldrun program, a path or a name looked up on PATH.
    type: str
    default: veldrun
  lab:
    description: A device lab directory (C(TESSEL_LAB)) instead of the host's hardware.
    type: str
  port:
    description: Only this port (C(counters -p PORT)).
    type: int
  previous:
    description: An earlier snapshot (the C(snapshot) of an earlier run's fact).
    type: dict
  state_file:
    description: A file on the managed host that keeps the last snapshot between runs.
    type: path
  threshold:
    description: The largest growth (or value) of a counter that is still fine.
    type: int
  counters:
    description: The counters the threshold applies to (default all).
    type: list
    elements: str
    default: [PortRx, BadTLP, BadDLLP, RecDiag, LinkDown, SerdesError]
author: veldrun developers
'''

EXAMPLES = r'''
- name: Error counters; fail when a counter grew by more than 10 since the last run
  veldrun.fleet.veldrun_counters:
    state_file: /var/lib/veldrun/counters.json
    threshold: 10
'''

RETURN = r'''
ansible_facts:
  description: The fact C(veldrun_counters).
  returned: always
  type: complex
  contains:
    veldrun_counters:
      description:
        - C(snapshot) (device name - PCI slot or SAS address - then port number, then counter name, then value),
          C(deltas) (the same shape; only with an earlier snapshot) and C(over) (the
          counters beyond the threshold, as "device port counter value" texts).
      type: dict
'''

import json
import os
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.veldrun.fleet.plugins.module_utils.veldrun import COMMON_ARGS, Veldrun, VeldrunError


def snapshot_of(tessel):
    """{port: {counter: value}} from a counters document; unreadable counters ("-") are left out."""
    ports = {}
    table = (tessel.get('collections') or {}).get('port-error-counters') or {}
    for row in table.values() if isinstance(table, dict) else []:
        if not isinstance(row, dict) or not isinstance(row.get('port#'), int):
            continue
        values = {}
        for name, text in row.items():
            if name == 'port#' or not isinstance(text, str):
                continue
            try:
                values[name] = int(text, 16)
            except ValueError:
                continue
        ports[str(row['port#'])] = values
    return ports


def growth(now, before):
    """How much a 32-bit counter grew; a counter below its earlier value was cleared."""
    return now - before if now >= before else now


def read_state(module, path):
    try:
        with open(path) as f:
            data = json.load(f)
    except (IOError, OSError) as e:
        if getattr(e, 'errno', None) == 2:
            return None
        module.fail_json(msg='cannot read %s: %s' % (path, e))
    except ValueError as e:
        module.fail_json(msg='%s does not hold a snapshot: %s' % (path, e))
    return data if isinstance(data, dict) else None


def write_state(module, path, snapshot):
    """Written whole under a temporary name and renamed over the file."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix='.%s.' % os.path.basename(path), dir=folder)
    try:
        with os.fdopen(fd, 'w') as f:
            json.dump(snapshot, f, sort_keys=True)
            f.flush()
            os.fsync(f.fileno())
        os.rename(tmp, path)
    except (IOError, OSError) as e:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        module.fail_json(msg='cannot write %s: %s' % (path, e))


def main():
    module = AnsibleModule(
        argument_spec=dict(
            COMMON_ARGS,
            port=dict(type='int'),
            previous=dict(type='dict'),
            state_file=dict(type='path'),
            threshold=dict(type='int'),
            counters=dict(type='list', elements='str',
                          default=['PortRx', 'BadTLP', 'BadDLLP', 'RecDiag', 'LinkDown', 'SerdesError']),
        ),
        supports_check_mode=True,
    )
    p = module.params
    previous = p['previous']
    if previous is None and p['state_file']:
        previous = read_state(module, p['state_file'])

    tool = Veldrun(module)
    try:
        devices = tool.devices()
    except VeldrunError as e:
        module.fail_json(msg=e.msg, rc=e.rc)

    snapshot = {}
    args = ['counters'] + (['-p', str(p['port'])] if p['port'] is not None else [])
    for device in devices:
        if device['kind'] != 'switch':
            continue
        try:
            tessel = tool.run(device['target'] + args, what='%s %s' % (device['name'], ' '.join(args)))
        except VeldrunError as e:
            module.fail_json(msg=e.msg, rc=e.rc)
        snapshot[device['name']] = snapshot_of(tessel)

    facts = dict(snapshot=snapshot)
    over = []
    deltas = None
    if previous is not None:
        deltas = {}
        for name, ports in snapshot.items():
            for port, values in ports.items():
                earlier = ((previous.get(name) or {}).get(port) or {})
                deltas.setdefault(name, {})[port] = dict(
                    (c, growth(v, earlier[c]) if isinstance(earlier.get(c), int) else v)
                    for c, v in values.items())
        facts['deltas'] = deltas
    if p['threshold'] is not None:
        for name, ports in (deltas if deltas is not None else snapshot).items():
            for port, values in ports.items():
                for c in p['counters']:
                    if c in values and values[c] > p['threshold']:
                        over.append('%s port %s %s %d' % (name, port, c, values[c]))
    facts['over'] = over

    if p['state_file'] and not module.check_mode:
        write_state(module, p['state_file'], snapshot)
    if over:
        module.fail_json(msg='counters above the threshold %d%s: %s'
                             % (p['threshold'], ' (growth since the earlier snapshot)' if deltas is not None else '',
                                ', '.join(over)),
                         ansible_facts=dict(veldrun_counters=facts))
    module.exit_json(changed=False, ansible_facts=dict(veldrun_counters=facts))


if __name__ == '__main__':
    main()
