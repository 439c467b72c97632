# A wave's progress for the rollout of many sites: how many of the wave's sites have passed a long
# step (the upgrade) as they pass it, and a line at the end of every wave with its time and the
# sites that failed in it. Beside the usual output (enabled in ansible.cfg: callbacks_enabled).
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = '''
    name: zrv_waves
    type: aggregate
    short_description: the progress of each wave of a rollout
    description:
      - For a step that runs longer than a few seconds, a line as each site of the wave ends it
        ("N of M sites"); at the end of each wave (Ansible's serial batch) its number, time, size and
        the sites that failed in it.
    requirements:
      - enabled in callbacks_enabled
'''

import time

from ansible.plugins.callback import CallbackBase

# A step shorter than this is shown by its task line alone; a longer one (the upgrade, a query
# waiting for silent ports) shows each site that ends it, so a slow wave is seen moving.
PROGRESS_AFTER_SECONDS = 5.0


def sites(count):
    return '%d site%s' % (count, '' if count == 1 else 's')


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = 'aggregate'
    CALLBACK_NAME = 'zrv_waves'
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super(CallbackModule, self).__init__()
        self._play_name = None
        self._wave = 0
        self._wave_start = None
        self._sites = []
        self._last_failed = {}
        self._task = None
        self._task_start = 0.0
        self._task_done = set()

    def _batch(self, play):
        # The play's hosts as Ansible restricted them to this wave (serial).
        try:
            return [h.name for h in play.get_variable_manager()._inventory.get_hosts(play.hosts)]
        except Exception:  # another Ansible's internals: the size is then learned from the events
            return []

    def _end_wave(self):
        if self._wave_start is None:
            return
        failed = sorted(h for h, f in self._last_failed.items() if f)
        seconds = time.monotonic() - self._wave_start
        size = len(self._sites) or len(self._last_failed)
        self._display.display('wave %d of "%s": %s in %.0f s, %d failed%s' % (
            self._wave, self._play_name, sites(size), seconds, len(failed), (': ' + ', '.join(failed)) if failed else ''))
        self._wave_start = None

    def v2_playbook_on_play_start(self, play):
        self._end_wave()
        name = play.get_name()
        self._wave = self._wave + 1 if name == self._play_name else 1
        self._play_name = name
        self._wave_start = time.monotonic()
        self._sites = self._batch(play)
        self._last_failed = {}
        self._display.display('wave %d of "%s": %s' % (self._wave, name, sites(len(self._sites))))

    def v2_playbook_on_task_start(self, task, is_conditional):
        self._task = task.get_name()
        self._task_start = time.monotonic()
        self._task_done = set()

    def _ended(self, result, failed):
        host = result._host.get_name()
        self._last_failed[host] = failed
        if host in self._task_done:
            return
        self._task_done.add(host)
        seconds = time.monotonic() - self._task_start
        if seconds >= PROGRESS_AFTER_SECONDS:
            self._display.display('  wave %d, %s: %d of %s (%s %s), %.0f s' % (
                self._wave, self._task, len(self._task_done), sites(len(self._sites) or len(self._task_done)), host,
                'failed' if failed else 'done', seconds))

    def v2_runner_on_ok(self, result):
        self._ended(result, False)

    def v2_runner_on_skipped(self, result):
        self._ended(result, False)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._ended(result, not ignore_errors)

    def v2_runner_on_unreachable(self, result):
        self._ended(result, True)

    def v2_playbook_on_stats(self, stats):
        self._end_wave()
