#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: veldrun_facts
short_description: PCIe switches and SAS expanders a host reaches, as veldrun sees them
description:
  - Runs C(veldrun --json - --list), then C(show) on every device, and returns the devices
    as the fact C(veldrun) with their model, identity, way of reach, firmware versions (both
    copies of a switch) and whether the device is simulated by a device lab.
  - Changes nothing on any device.
options:
  veldrun:
    description: The veldrun program, a path or a name looked up on PATH.
    type: str
    default: veldrun
  lab:
    description:
      - A device lab directory (C(TESSEL_LAB)) instead of the host's hardware.
    type: str
author: veldrun developers
'''

EXAMPLES = r'''
- name: Devices and firmware versions
  veldrun.fleet.veldrun_facts:

- name: The same against a lab
  veldrun.fleet.veldrun_facts:
    veldrun: /opt/veldrun/bin/veldrun
    lab: /srv/lab
'''

RETURN = r'''
ansible_facts:
  description: The fact C(veldrun).
  returned: always
  type: complex
  contains:
    veldrun:
      description:
        - C(tool_version), C(lab) (the lab's directory, or null on hardware) and C(devices),
          one entry per device in the tool's order with C(index), C(name) (PCI slot or SAS
          address), C(kind) (switch or expander), C(model) (e.g. C(KRV71096 B0)), C(part),
          C(revision), C(reach) (pcie, scsi-generic, host-adapter, serial), C(wwid),
          C(pci_slot), C(fw_version), C(firmware) (C(copy1) and C(copy2) of a switch over PCIe,
            C(running) of an expander),
          C(show) (the tool's show collection), C(lab) and C(error) when show failed.
      type: dict
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.veldrun.fleet.plugins.module_utils.veldrun import (
    COMMON_ARGS, Veldrun, VeldrunError, switch_copies, version_text)


def main():
    module = AnsibleModule(argument_spec=dict(COMMON_ARGS), supports_check_mode=True)
    tool = Veldrun(module)
    try:
        devices = tool.devices()
    except VeldrunError as e:
        module.fail_json(msg=e.msg, rc=e.rc)

    warnings = []
    for device in devices:
        try:
            info = tool.show(device)
        except VeldrunError as e:
            # One device that does not answer must not hide the others.
            device['error'] = e.msg
            warnings.append(e.msg)
            continue
        device['show'] = info
        if device['kind'] == 'switch' and 'fw-version-copy-1' in info:
            copies = switch_copies(info)
            device['firmware'] = dict(('copy%d' % n, version_text(v) if v else None)
                                      for n, v in copies.items())
        elif device['kind'] == 'expander' and info.get('firmware-version'):
            device['firmware'] = dict(running=info.get('firmware-version'))
    for device in devices:
        device.pop('target', None)

    facts = dict(tool_version=tool.tool_version, lab=tool.lab, devices=devices)
    for w in warnings:
        module.warn(w)
    module.exit_json(changed=False, ansible_facts=dict(veldrun=facts))


if __name__ == '__main__':
    main()
