#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: veldrun_firmware
short_description: Bring the firmware of a host's PCIe switches to a baseline with veldrun
description:
  - For every switch reached over PCIe whose model matches an entry of C(baseline), reads
    the firmware copy the entry names with C(veldrun show); a copy that already holds the
    entry's version is left alone. Otherwise the image goes into that copy with
    C(veldrun dl -f IMAGE -r COPY -s) and C(show) confirms the new version.
  - Every image is read and checked against its C(sha256) before veldrun runs at all; the
    bytes that were checked are the bytes veldrun downloads (a private copy is handed to it).
  - In check mode the module reports what it would change and sends no download.
  - A failed veldrun run (non-zero exit status, or a document that reports an error) fails
    the host with the tool's own messages.
  - Expanders and switches reached only in-band or over a serial port are left alone and
    named in a warning.
options:
  veldrun:
    description: The veldrun program, a path or a name looked up on PATH.
    type: str
    default: veldrun
  lab:
    description: A device lab directory (C(TESSEL_LAB)) instead of the host's hardware.
    type: str
  baseline:
    description: The desired state per device model.
    type: list
    elements: dict
    required: true
    suboptions:
      model:
        description:
          - The model as C(veldrun --list) shows it (C(KRV71096 B0)), its part number
            (C(KRV71096)) or a shell-style pattern of either (C(KRV71*)).
        type: str
        required: true
      version:
        description: The firmware version the image holds (C(1.2.4.0) or C(01.02.04.00)).
        type: str
        required: true
      image:
        description: The firmware image file on the managed host.
        type: path
        required: true
      sha256:
        description: The image's SHA-256 digest, 64 hexadecimal digits.
        type: str
        required: true
      copy:
        description: The firmware copy to write, 1 or 2.
        type: int
        default: 1
        choices: [1, 2]
author: veldrun developers
'''

EXAMPLES = r'''
- name: Switch firmware baseline
  veldrun.fleet.veldrun_firmware:
    baseline:
      - model: KRV71*
        version: 1.2.4.0
        image: /var/lib/veldrun/orrin2-1.2.4.0.bin
        sha256: 3f1c0c...
        copy: 1
'''

RETURN = r'''
results:
  description: One entry per device the baseline matched.
  returned: always
  type: list
  elements: dict
  contains:
    device: {description: PCI slot or SAS address, type: str}
    model: {description: the model, type: str}
    copy: {description: the copy, type: int}
    before: {description: the version the copy held, type: str}
    version: {description: the baseline's version, type: str}
    action:
      description:
        - none (at the version), dl (downloaded), would dl (check mode), skipped (not a switch
          reached over PCIe), failed (the download or its confirmation failed), not reached
          (a download before it failed).
      type: str
    after: {description: the version show reads after the download, type: str}
'''

import fnmatch
import hashlib
import os
import re

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.veldrun.fleet.plugins.module_utils.veldrun import (
    COMMON_ARGS, Veldrun, VeldrunError, normalize_version, switch_copies, version_text)

# Firmware images are a few MiB at most; anything far larger is not an image.
MAX_IMAGE_BYTES = 256 << 20


def read_images(module):
    """Checks every baseline entry and its image before any device command.

    Returns the entries with their parsed version and the image bytes that were checked.
    """
    entries = []
    for n, raw in enumerate(module.params['baseline'], 1):
        version = normalize_version(raw['version'])
        if version is None:
            module.fail_json(msg="baseline entry %d (%s): version '%s' is not four numbers A.B.C.D"
                                 % (n, raw['model'], raw['version']))
        digest = (raw['sha256'] or '').strip().lower()
        if not re.match(r'^[0-9a-f]{64}$', digest):
            module.fail_json(msg="baseline entry %d (%s): sha256 must be 64 hexadecimal digits"
                                 % (n, raw['model']))
        path = raw['image']
        try:
            with open(path, 'rb') as f:
                data = f.read(MAX_IMAGE_BYTES + 1)
        except (IOError, OSError) as e:
            module.fail_json(msg="baseline entry %d (%s): cannot read the image %s: %s"
                                 % (n, raw['model'], path, e.strerror or e))
        if len(data) > MAX_IMAGE_BYTES:
            module.fail_json(msg="baseline entry %d (%s): the image %s is larger than %d bytes"
                                 % (n, raw['model'], path, MAX_IMAGE_BYTES))
        actual = hashlib.sha256(data).hexdigest()
        if actual != digest:
            module.fail_json(msg="baseline entry %d (%s): the image %s has sha256 %s, not %s; "
                                 "nothing was sent to any device" % (n, raw['model'], path, actual, digest))
        entries.append(dict(model=raw['model'], version=version, image=path, data=data,
                            copy=raw['copy'], private=None))
    return entries


def matches(entry, device):
    pattern = entry['model']
    return any(fnmatch.fnmatchcase(name, pattern) for name in (device['model'], device['part']) if name)


def private_copy(module, entry):
    """The checked bytes in a file of the module's own temporary folder, for veldrun to read."""
    if entry['private'] is None:
        path = os.path.join(module.tmpdir, 'image-%d.bin' % id(entry))
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, 'wb') as f:
            f.write(entry['data'])
        entry['private'] = path
    return entry['private']


def main():
    module = AnsibleModule(
        argument_spec=dict(
            COMMON_ARGS,
            baseline=dict(type='list', elements='dict', required=True, options=dict(
                model=dict(type='str', required=True),
                version=dict(type='str', required=True),
                image=dict(type='path', required=True),
                sha256=dict(type='str', required=True, no_log=False),
                copy=dict(type='int', default=1, choices=[1, 2]),
            )),
        ),
        supports_check_mode=True,
    )
    entries = read_images(module)
    tool = Veldrun(module)

    results = []
    changed = False

    def fail(msg, **extra):
        module.fail_json(msg=msg, changed=changed, results=results, **extra)

    try:
        devices = tool.devices()
    except VeldrunError as e:
        fail(e.msg, rc=e.rc)

    plan = []
    for device in devices:
        wanted = [e for e in entries if matches(e, device)]
        if not wanted:
            continue
        if len(wanted) > 1:
            fail("device %s (%s) matches %d baseline entries (%s); give each model one entry"
                 % (device['name'], device['model'], len(wanted), ', '.join(e['model'] for e in wanted)))
        entry = wanted[0]
        if device['kind'] != 'switch' or device['reach'] != 'pcie':
            module.warn("device %s (%s, %s over %s) matches baseline '%s' but only switches reached "
                        "over PCIe are updated; left alone"
                        % (device['name'], device['model'], device['kind'], device['reach'], entry['model']))
            results.append(dict(device=device['name'], model=device['model'], copy=None, before=None,
                                version=version_text(entry['version']), action='skipped'))
            continue
        plan.append((device, entry))

    # Read every matched switch before writing any, so a device that does not answer
    # stops the host before anything changed.
    todo = []
    for device, entry in plan:
        try:
            copies = switch_copies(tool.show(device))
        except VeldrunError as e:
            fail(e.msg, rc=e.rc)
        before = copies[entry['copy']]
        result = dict(device=device['name'], model=device['model'], copy=entry['copy'],
                      before=version_text(before) if before else None,
                      version=version_text(entry['version']), action='none')
        results.append(result)
        if before != entry['version']:
            result['action'] = 'would dl' if module.check_mode else 'dl'
            todo.append((device, entry, result))

    if module.check_mode:
        module.exit_json(changed=bool(todo), results=results)

    for _, _, result in todo:
        result['action'] = 'not reached'
    for device, entry, result in todo:
        result['action'] = 'failed'
        try:
            tool.run(device['target'] + ['dl', '-f', private_copy(module, entry), '-r', str(entry['copy']), '-s'],
                     what='%s dl -f %s -r %d' % (device['name'], entry['image'], entry['copy']))
        except VeldrunError as e:
            fail(e.msg, rc=e.rc)
        changed = True
        result['action'] = 'dl'
        try:
            after = switch_copies(tool.show(device))[entry['copy']]
        except VeldrunError as e:
            fail(e.msg, rc=e.rc)
        result['after'] = version_text(after) if after else None
        if after != entry['version']:
            fail("device %s: after the download copy %d holds %s, not %s (is %s the image of %s?)"
                 % (device['name'], entry['copy'], result['after'] or 'no valid image',
                    version_text(entry['version']), entry['image'], version_text(entry['version'])))

    module.exit_json(changed=changed, results=results)


if __name__ == '__main__':
    main()
