# -*- coding: utf-8 -*-
# What the veldrun modules share: running the installed veldrun with `--json -` and
# reading its JSON document, the device list, and the firmware versions of a switch.
#
# veldrun runs with an argument list (never through a shell), so device names, paths and
# versions from the inventory cannot change what runs. With `--json -` the document is
# all that standard output holds; the banner, the command's lines and its errors go to
# standard error. The exit status is 0 on success and non-zero on failure.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import re

# The options every module takes: which veldrun runs and which lab it uses.
COMMON_ARGS = dict(
    veldrun=dict(type='str', default='veldrun'),
    lab=dict(type='str', required=False),
)

# veldrun prints this warning after its banner when TESSEL_LAB selects a lab.
_LAB_WARNING = re.compile(r"Using the device lab '(.*)': the devices are simulated, not hardware\.")

# How --list names the way a device is reached ("mode"), and what the modules call it.
_REACH = {'PCI': 'pcie', 'SG': 'scsi-generic', 'HBA': 'host-adapter', 'RAID': 'raid-controller',
          'SDB': 'serial'}

_VERSION = re.compile(r'^\d{1,3}([.:]\d{1,3}){3}$')


class VeldrunError(Exception):
    """A veldrun run that failed: the tool's own message, its exit status and its document."""

    def __init__(self, msg, rc=None, document=None, stderr=None):
        super(VeldrunError, self).__init__(msg)
        self.msg = msg
        self.rc = rc
        self.document = document
        self.stderr = stderr


def normalize_version(text):
    """'01.02.03.04', '1.2.3.4' and '01:02:03:04' are one version: (1, 2, 3, 4).

    Returns None for anything that is not four numbers ('Unknown', 'Not Available', '-').
    """
    if not isinstance(text, str):
        return None
    text = text.strip()
    if not _VERSION.match(text):
        return None
    return tuple(int(p) for p in re.split(r'[.:]', text))


def version_text(version):
    """The four numbers as veldrun prints them: 01.02.03.04."""
    return '.'.join('%02d' % p for p in version)


class Veldrun(object):
    """Runs one veldrun program for a module, with the lab the module was given."""

    def __init__(self, module):
        self.module = module
        program = module.params['veldrun']
        if '/' in program:
            self.program = program
        else:
            self.program = module.get_bin_path(program, required=False,
                                               opt_dirs=['/usr/local/bin', '/usr/local/sbin', '/usr/sbin'])
        if not self.program or not os.access(self.program, os.X_OK):
            module.fail_json(msg="The program '%s' was not found or is not executable; "
                                 "set the module's veldrun option to its path." % program)
        self.environ = {}
        lab = module.params.get('lab')
        if lab:
            self.environ['TESSEL_LAB'] = lab
        self.lab = None
        self.tool_version = None

    def run(self, args, what=None):
        """Runs `veldrun --json - ARGS`; returns the document's "tessel" object.

        Raises VeldrunError with the tool's messages when the run exits non-zero, when its
        document reports a failure or when standard output holds no valid document.
        """
        argv = [self.program, '--json', '-'] + [str(a) for a in args]
        what = what or ' '.join(argv[3:])
        rc, out, err = self.module.run_command(argv, environ_update=self.environ, check_rc=False,
                                               expand_user_and_vars=False)
        found = _LAB_WARNING.search(err or '')
        if found:
            self.lab = found.group(1)
        try:
            document = json.loads(out)
            tessel = document['tessel']
            if not isinstance(tessel, dict):
                raise ValueError('not an object')
        except (ValueError, KeyError, TypeError):
            last = [line for line in (err or '').splitlines() if line.strip()]
            raise VeldrunError("veldrun %s: no JSON document on standard output (exit status %d)%s"
                               % (what, rc, (': ' + last[-1].strip()) if last else ''),
                               rc=rc, stderr=err)
        utility = tessel.get('utility') or {}
        if isinstance(utility, dict) and utility.get('version'):
            self.tool_version = utility.get('version')
        status = tessel.get('status') or {}
        doc_rc = status.get('exit-code') if isinstance(status, dict) else None
        failed = rc != 0 or (doc_rc not in (None, 0)) or \
            (isinstance(status, dict) and status.get('status') not in (None, 'success'))
        if failed:
            raise VeldrunError("veldrun %s failed (exit status %d): %s"
                               % (what, rc, '; '.join(tool_errors(tessel)) or 'no message'),
                               rc=rc, document=tessel, stderr=err)
        return tessel

    def devices(self):
        """The device list (`--list`) as dictionaries, in the tool's order."""
        tessel = self.run(['--list'], what='--list')
        entries = (tessel.get('collections') or {}).get('list-devices') or []
        devices = []
        for entry in entries:
            if not isinstance(entry, dict) or len(entry) != 1:
                continue
            (key, fields), = entry.items()
            if not isinstance(fields, dict):
                continue
            devices.append(_device(key, fields, self.lab))
        return devices

    def show(self, device):
        """The `show` collection of one device ({} when the tool adds none for it)."""
        tessel = self.run(device['target'] + ['show'], what='%s show' % device['name'])
        info = (tessel.get('collections') or {}).get('show-info')
        return info if isinstance(info, dict) else {}


def tool_errors(tessel):
    """The tool's error lines from its document, without the "Error: " prefix."""
    status = tessel.get('status') or {}
    logs = status.get('logs') if isinstance(status, dict) else None
    errors = []
    for line in logs or []:
        if isinstance(line, str) and line.startswith('Error: '):
            errors.append(line[len('Error: '):])
    return errors


def _device(key, fields, lab):
    kind = 'switch' if key == 'switch-device' else ('expander' if key == 'expander-device' else key)
    model = str(fields.get('device/revid', '')).strip()
    part, _, revision = model.partition(' ')
    wwid = fields.get('wwid')
    if not isinstance(wwid, str) or not re.match(r'^[0-9A-Fa-f]{8}:?[0-9A-Fa-f]{8}$', wwid):
        wwid = None
    slot = fields.get('pci-slot')
    mode = str(fields.get('mode', ''))
    reach = _REACH.get(mode, mode.lower())
    index = fields.get('target-index')
    # Name the device by what stays the same from run to run: the PCI slot of a switch
    # reached over PCIe, else the SAS address; the list index only as the last resort.
    if reach == 'pcie' and isinstance(slot, str) and slot:
        target, name = ['-pci', slot], slot
    elif wwid:
        target, name = ['-wwid', wwid.replace(':', '')], wwid
    else:
        target, name = ['-i', str(index)], 'device %s' % index
    fw = fields.get('fw-version')
    return dict(
        index=index,
        name=name,
        kind=kind,
        model=model,
        part=part,
        revision=revision,
        reach=reach,
        wwid=wwid,
        pci_slot=slot if isinstance(slot, str) else None,
        pcie_address=fields.get('pcie-address'),
        fw_version=version_text(normalize_version(fw)) if normalize_version(fw) else None,
        lab=lab is not None,
        target=target,
    )


def switch_copies(show_info):
    """{1: (a, b, c, d) or None, 2: ...} from a switch's show collection."""
    return {1: normalize_version(show_info.get('fw-version-copy-1')),
            2: normalize_version(show_info.get('fw-version-copy-2'))}
