# Records every task result of a playbook run as one JSON line in the file named by
# FLEET_RECORD, so the fleet test reads what each host did instead of parsing the screen.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os

from ansible.plugins.callback import CallbackBase

DOCUMENTATION = r'''
name: fleet_record
type: notification
short_description: task results as JSON lines, for the fleet test
description: Appends one JSON object per task result to the file FLEET_RECORD names.
'''


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = 'notification'
    CALLBACK_NAME = 'fleet_record'
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super(CallbackModule, self).__init__()
        self._path = os.environ.get('FLEET_RECORD')
        self._play = None

    def v2_playbook_on_play_start(self, play):
        self._play = play.get_name()

    def _record(self, result, status):
        if not self._path:
            return
        r = result._result
        line = dict(play=self._play, task=result._task.get_name(), host=result._host.get_name(),
                    status=status, changed=bool(r.get('changed')), msg=r.get('msg'),
                    results=r.get('results'), facts=r.get('ansible_facts'))
        with open(self._path, 'a') as f:
            f.write(json.dumps(line, default=str) + '\n')

    def v2_runner_on_ok(self, result):
        self._record(result, 'changed' if result._result.get('changed') else 'ok')

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._record(result, 'failed')

    def v2_runner_on_skipped(self, result):
        self._record(result, 'skipped')

    def v2_runner_on_unreachable(self, result):
        self._record(result, 'unreachable')
