#!/usr/bin/python3
"""The OBS application check's judgement of how an OBS run ended (tests/obs_app/obs_app_ending.py)
on real runs kept in tests/data/obs_app_endings/ (its README says how each was made), and on
those runs changed in one way each: the same crash at another moment, with another exit status,
with a stack that could not be read.

    /usr/bin/python3 -m unittest -v tests/python/test_obs_app_ending.py
"""

import copy
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
CASES = os.path.join(REPO, "tests", "data", "obs_app_endings")
sys.path.insert(0, os.path.join(REPO, "tests", "obs_app"))

import obs_app_ending as ending  # noqa: E402
from obs_app_ending import CLEAN, FAILURE, OBS_EXIT_CRASH  # noqa: E402


def load(name):
    folder = os.path.join(CASES, name)
    with open(os.path.join(folder, "run.txt")) as f:
        outcome = f.read()
    crash = ending.read_crash(os.path.join(folder, "crash.json"))
    return outcome, crash, ending.log_lines(os.path.join(folder, "obs.log"))


# name, verdict, words the detail must hold
REAL = [
    ("bookworm_clean", CLEAN, ["exit status 0"]),
    ("sid_clean", CLEAN, ["exit status 0"]),
    ("trixie_exit_crash_video", OBS_EXIT_CRASH,
     ['SIGSEGV in thread 73 "video-io: video"', "free (libc.so.6) <- obs_data_release",
      "no frame of the plug-in in any of its 47 threads", "3 segmentation filters",
      "before the plug-in's unload"]),
    ("trixie_exit_crash_audio", OBS_EXIT_CRASH, ['"audio-io: audio"', "obs_context_data_free"]),
    ("sid_exit_crash", OBS_EXIT_CRASH,
     ['SIGSEGV in thread 7 "tiny_tubular_ta"',
      "obs_source_release (libobs.so.0) <- obs_sceneitem_release", "after the plug-in's unload"]),
    ("sid_exit_double_destroy", CLEAN, ["exit status 0"]),
    ("trixie_worker_crash", FAILURE,
     ['in the plug-in\'s code, thread 44 "sorrelcut-work"', "InferenceWorker<MaskJob>::loop",
      "(obs-sorrelcut.so)"]),
    ("trixie_runtime_thread_crash", FAILURE,
     ["in the plug-in's code, thread 45", "(libonnxruntime.so.1)"]),
    ("trixie_main_thread_crash", FAILURE,
     ['in thread 1 "obs"', 'thread 44 "sorrelcut-work" was in the plug-in\'s code']),
]


def cut_log_before(lines, text):
    return lines[:ending.index_of(lines, text)]


def cut_log_after_first_destroy(lines):
    shutdown = ending.index_of(lines, ending.SHUTTING_DOWN)
    return lines[:ending.index_of(lines, ending.DESTROYED, shutdown) + 1]


def without_plugin_threads(crash):
    """The crash with every thread that holds a frame of the plug-in left out."""
    crash = copy.deepcopy(crash)
    crash["threads"] = [t for t in crash["threads"] if not ending.plugin_frames(t)]
    return crash


def drop_one(lines, text):
    i = lines.index(text)
    return lines[:i] + lines[i + 1:]


def with_unload_after_scenes(lines):
    i = ending.index_of(lines, ending.SCENES_CLEARED, ending.index_of(lines, ending.SHUTTING_DOWN))
    return lines[:i + 1] + [ending.UNLOADED]


def unreadable(crash, number):
    crash = copy.deepcopy(crash)
    thread = next(t for t in crash["threads"] if t["number"] == number)
    thread.update(frames=[], error="Cannot access memory at address 0x7fff1a1fe000")
    return crash


def as_signal(crash, name):
    crash = copy.deepcopy(crash)
    crash["signal"] = name
    return crash


EXIT_CRASH = "trixie_exit_crash_video"
# name, real case, change of (outcome, crash, lines), verdict, words the detail must hold
CHANGED = [
    # The same crash earlier in the run.
    ("exit crash before OBS was asked to quit", EXIT_CRASH,
     lambda o, c, l: (o, c, cut_log_before(l, ending.SHUTTING_DOWN)),
     FAILURE, ["before OBS was asked to quit"]),
    ("exit crash while OBS destroyed the plug-in's filters", EXIT_CRASH,
     lambda o, c, l: (o, c, cut_log_after_first_destroy(l)),
     FAILURE, ["before OBS had cleared its scene data", "Background filter destroyed"]),
    ("exit crash with a segmentation filter never destroyed", EXIT_CRASH,
     lambda o, c, l: (o, c, drop_one(l, ending.DESTROYED)),
     FAILURE, ["1 of 3 segmentation filters not destroyed"]),
    ("exit crash after the plug-in's unload", EXIT_CRASH,
     lambda o, c, l: (o, c, with_unload_after_scenes(l)),
     OBS_EXIT_CRASH, ["after the plug-in's unload"]),
    ("main-thread crash with no thread in the plug-in", "trixie_main_thread_crash",
     lambda o, c, l: (o, without_plugin_threads(c), l),
     FAILURE, ["before OBS was asked to quit", "ppoll"]),
    # What gdb saw and the exit status must agree.
    ("exit crash with exit status 0", EXIT_CRASH,
     lambda o, c, l: ("exit status 0\n", c, l), FAILURE, ["SIGSEGV seen by gdb, but exit status 0"]),
    ("exit status 139 without a crash report", "bookworm_clean",
     lambda o, c, l: ("exit status 139\n", None, l),
     FAILURE, ["exit status 139 and no crash seen by gdb"]),
    ("hung until the run's limit", EXIT_CRASH,
     lambda o, c, l: ("exit status 124\n", as_signal(c, "SIGINT"), l),
     FAILURE, ["stopped by SIGINT", "hung"]),
    ("a stack gdb could not read", EXIT_CRASH,
     lambda o, c, l: (o, unreadable(c, 41), l),
     FAILURE, ["could not read the stack of thread 41", "Cannot access memory"]),
    ("no log", EXIT_CRASH, lambda o, c, l: (o, c, None), FAILURE, ["OBS wrote no log"]),
    ("recording never started", "bookworm_clean",
     lambda o, c, l: ("recording did not start\n", None, l), FAILURE, ["recording did not start"]),
]


def with_leaks(lines, count):
    return [ending.LEAKS + str(count) if line.startswith(ending.LEAKS) else line for line in lines]


DOUBLE = "sid_exit_double_destroy"
# name, change of the log's lines, whether OBS crashed at exit on its own, ok, excused, words
LEAK_CASES = [
    ("bookworm_clean", lambda l: l, False, True, False, ["Number of memory leaks: 0"]),
    ("bookworm_clean", lambda l: with_leaks(l, 1), False, False, False,
     ["Number of memory leaks: 1"]),
    (EXIT_CRASH, lambda l: l, True, True, True, ["OBS crashed at exit before it counts"]),
    (EXIT_CRASH, lambda l: l, False, False, False, ["no leak count logged"]),
    (DOUBLE, lambda l: l, False, True, True,
     ["Number of memory leaks: 3, OBS's own: 3 sources left", "destroyed twice"]),
    (DOUBLE, lambda l: with_leaks(l, 4), False, False, False, ["Number of memory leaks: 4"]),
    (DOUBLE, lambda l: drop_one(l, next(x for x in l if x.startswith(ending.DOUBLE_DESTROY))),
     False, False, False, ["Number of memory leaks: 3"]),
    (DOUBLE, lambda l: [x for x in l if not x.startswith(ending.NOT_CLEARED)], False, False,
     False, ["Number of memory leaks: 3"]),
    (DOUBLE, lambda l: cut_log_before(l, ending.SHUTTING_DOWN) + l[ending.index_of(
        l, ending.SHUTTING_DOWN) + 1:], False, False, False, ["Number of memory leaks: 3"]),
]


class RealRuns(unittest.TestCase):
    def test_verdicts(self):
        for name, verdict, words in REAL:
            with self.subTest(name):
                result = ending.judge(*load(name))
                self.assertEqual(result.verdict, verdict, result.detail)
                for word in words:
                    self.assertIn(word, result.detail)

    def test_the_changed_runs(self):
        for what, name, change, verdict, words in CHANGED:
            with self.subTest(what):
                result = ending.judge(*change(*load(name)))
                self.assertEqual(result.verdict, verdict, result.detail)
                for word in words:
                    self.assertIn(word, result.detail)

    def test_leak_counts(self):
        for i, (name, change, exit_crash, ok, excused, words) in enumerate(LEAK_CASES):
            with self.subTest(f"{i}: {name}"):
                result = ending.judge_leaks(change(load(name)[2]), exit_crash)
                self.assertEqual(result[:2], (ok, excused), result[2])
                for word in words:
                    self.assertIn(word, result[2])

    def test_plugin_objects(self):
        for path, ours in [
                ("/usr/lib/x86_64-linux-gnu/obs-plugins/obs-sorrelcut.so", True),
                ("/home/u/.config/obs-studio/plugins/obs-sorrelcut/bin/64bit/obs-sorrelcut.so", True),
                ("/usr/lib/x86_64-linux-gnu/obs-plugins/obs-sorrelcut/libonnxruntime.so.1", True),
                ("/opt/ort/lib/libonnxruntime.so.1.20.1", True),
                ("/usr/lib/x86_64-linux-gnu/libobs.so.0", False),
                ("/usr/lib/x86_64-linux-gnu/obs-plugins/obs-filters.so", False),
                ("/usr/lib/x86_64-linux-gnu/libonnxruntime_providers_shared.so", True),
                ("/usr/lib/x86_64-linux-gnu/libonnx_proto.so", False),
                (None, False)]:
            with self.subTest(path):
                thread = {"frames": [{"pc": "0x1", "function": None, "object": path}]}
                self.assertEqual(bool(ending.plugin_frames(thread)), ours)


if __name__ == "__main__":
    unittest.main()
