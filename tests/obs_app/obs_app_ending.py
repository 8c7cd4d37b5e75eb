"""How one OBS run of the application check ended, judged by evidence: the run's outcome
(record_scene in obs_app_common.sh), the stacks gdb took should OBS have died of a signal
(gdb_crash_report.py) and OBS's log.

OBS 30 (Debian 13) crashes at exit in about half of its runs, with or without plug-ins: a
thread of libobs frees a source's settings twice (free <- obs_data_release <-
obs_context_data_free) as it shuts down. Such a crash is OBS's own and not a failure of the
plug-in when
  - gdb saw OBS die of a fatal signal (and the exit status says so),
  - no frame of any thread is in the plug-in or in the ONNX Runtime it loads,
  - it came after OBS had begun to shut down, and after the plug-in had finished: it had
    logged its unload, or OBS had cleared its scene data after the plug-in's last line, with
    every segmentation filter the plug-in created destroyed again.
Everything else that is not a clean exit is a failure: a crash in the plug-in, a crash while a
thread of the plug-in still ran, one before OBS was asked to quit, an exit status other than 0
without a crash, a run that hung until its limit. OBS 32 (unstable) has a crash at exit of its
own too, less often (obs_source_release <- obs_sceneitem_release in its destruction thread,
after the modules are unloaded), and the same race now and then ends without a crash but with
leaks of its own (judge_leaks).
"""

import collections
import json
import os
import re

CLEAN, OBS_EXIT_CRASH, FAILURE = "clean exit", "OBS's own crash at exit", "failure"
Ending = collections.namedtuple("Ending", "verdict detail")

# The plug-in's own objects (by file name): its module and the runtime it loads.
PLUGIN_OBJECT = re.compile(r"^(obs-sorrelcut\.so|libonnxruntime[^/]*\.so(\.[0-9]+)*)$")
FATAL_SIGNALS = {"SIGILL": 4, "SIGABRT": 6, "SIGBUS": 7, "SIGFPE": 8, "SIGSEGV": 11, "SIGSYS": 31}
PREFIX = "[obs-sorrelcut] "
UNLOADED = PREFIX + "plugin unloaded"
CREATED, DESTROYED = PREFIX + "Background filter created", PREFIX + "Background filter destroyed"
SHUTTING_DOWN = "==== Shutting down"
SCENES_CLEARED = "All scene data cleared"
NOT_CLEARED = "Not all sources were cleared when clearing scene data"
REMAINING = re.compile(r"\s*(\d+) source\(s\) were remaining$")
DOUBLE_DESTROY = "Double destroy just occurred"
LEAKS = "Number of memory leaks: "


def read_crash(path):
    """gdb's crash report (the .json of gdb_crash_report.py), or None when there is none."""
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def log_lines(path):
    """The lines of an OBS log without their time stamps."""
    with open(path, errors="replace") as f:
        return [re.sub(r"^\d\d:\d\d:\d\d\.\d\d\d: ", "", line.rstrip("\n")) for line in f]


def plugin_frames(thread):
    return [frame for frame in thread["frames"]
            if frame["object"] and PLUGIN_OBJECT.search(os.path.basename(frame["object"]))]


def describe_frame(frame):
    return f"{frame['function'] or frame['pc']} ({os.path.basename(frame['object'] or '?')})"


def describe_stack(thread, count=4):
    named = [frame for frame in thread["frames"] if frame["function"]] or thread["frames"]
    return " <- ".join(describe_frame(frame) for frame in named[:count])


def index_of(lines, text, start=0):
    for i in range(start, len(lines)):
        if lines[i].startswith(text):
            return i
    return None


def plugin_finished(lines):
    """(finished, how): whether the plug-in had done all its work when the log ends."""
    if UNLOADED in lines:
        return True, "after the plug-in's unload"
    shutdown = index_of(lines, SHUTTING_DOWN)
    if shutdown is None:
        return False, "before OBS began to shut down"
    cleared = index_of(lines, SCENES_CLEARED, shutdown)
    ours = [i for i, line in enumerate(lines) if line.startswith(PREFIX)]
    if cleared is None or (ours and ours[-1] > cleared):
        last = f'"{lines[ours[-1]]}"' if ours else "none"
        return False, f"before OBS had cleared its scene data (the plug-in's last line: {last})"
    created, destroyed = lines.count(CREATED), lines.count(DESTROYED)
    if destroyed != created:
        return False, f"with {created - destroyed} of {created} segmentation filters not destroyed"
    return True, (f"after OBS had cleared its scene data and the plug-in its {created} "
                  "segmentation filters, before the plug-in's unload")


def judge(outcome, crash, lines):
    """The Ending of a run: `outcome` is run.txt's line, `crash` gdb's report or None, `lines`
    the log's lines (log_lines) or None when OBS wrote none."""
    match = re.fullmatch(r"exit status (\d+)", outcome.strip())
    if not match:
        return Ending(FAILURE, outcome.strip())
    status = int(match.group(1))
    if crash is None:
        if status == 0:
            return Ending(CLEAN, "exit status 0")
        return Ending(FAILURE, f"exit status {status} and no crash seen by gdb")
    signal = crash["signal"]
    where = next((t for t in crash["threads"] if t["crashed"]), None)
    if signal not in FATAL_SIGNALS:
        return Ending(FAILURE, f"OBS stopped by {signal} (the run's limit: it hung); its stacks "
                               "are in crash.txt")
    if status != 128 + FATAL_SIGNALS[signal]:
        return Ending(FAILURE, f"{signal} seen by gdb, but exit status {status}")
    if where is None:
        return Ending(FAILURE, f"{signal} without the thread that received it")
    thread = f"thread {where['number']} \"{where['name']}\""
    ours = plugin_frames(where)
    if ours:
        return Ending(FAILURE, f"{signal} in the plug-in's code, {thread}: "
                               f"{describe_frame(ours[0])}; {describe_stack(where)}")
    for other in crash["threads"]:
        ours = plugin_frames(other)
        if ours:
            return Ending(FAILURE, f"{signal} in {thread} ({describe_stack(where)}) while thread "
                                   f"{other['number']} \"{other['name']}\" was in the plug-in's "
                                   f"code: {describe_frame(ours[0])}")
    unread = [other for other in crash["threads"] if "error" in other]
    if unread:
        return Ending(FAILURE, f"{signal} in {thread}; gdb could not read the stack of thread "
                               f"{unread[0]['number']} ({unread[0]['error']}), which may hold the "
                               "plug-in")
    if lines is None:
        return Ending(FAILURE, f"{signal} in {thread}, and OBS wrote no log")
    if index_of(lines, SHUTTING_DOWN) is None:
        return Ending(FAILURE, f"{signal} in {thread} before OBS was asked to quit: "
                               f"{describe_stack(where)}")
    finished, how = plugin_finished(lines)
    if not finished:
        return Ending(FAILURE, f"{signal} in {thread} {how}: {describe_stack(where)}")
    return Ending(OBS_EXIT_CRASH,
                  f"{signal} in {thread}, {describe_stack(where)}; no frame of the plug-in in "
                  f"any of its {len(crash['threads'])} threads; {how}")


def obs_exit_leaks(lines):
    """(count, how): the leaks OBS's own race at exit accounts for, (0, None) when the log shows
    none. OBS 32 now and then finds sources that it has released not yet destroyed when it
    checks after clearing its scene data, destroys each again as it frees its data ("Double
    destroy just occurred", once per source) and then counts as many leaks as there were such
    sources (3 and 3 in the runs seen, with and without the plug-in's filters on them)."""
    shutdown = index_of(lines, SHUTTING_DOWN)
    not_cleared = None if shutdown is None else index_of(lines, NOT_CLEARED, shutdown)
    if not_cleared is None:
        return 0, None
    after = lines[not_cleared:]
    remaining = next((int(m.group(1)) for m in map(REMAINING.match, after) if m), 0)
    doubles = sum(line.startswith(DOUBLE_DESTROY) for line in after)
    if remaining == 0 or doubles != remaining:
        return 0, None
    return remaining, (f"{remaining} sources left when OBS cleared its scene data, each destroyed "
                       "twice as it freed its data")


def judge_leaks(lines, exit_crash):
    """(ok, excused, detail) for OBS's leak count: 0 after a clean exit; none logged after OBS's
    own crash at exit, or exactly as many as the sources OBS itself destroyed twice
    (obs_exit_leaks), are excused."""
    counts = [line for line in lines if line.startswith(LEAKS)]
    if not counts:
        if exit_crash:
            return True, True, "no leak count: OBS crashed at exit before it counts its leaks"
        return False, False, "no leak count logged"
    if counts == [LEAKS + "0"]:
        return True, False, counts[0]
    excused, how = obs_exit_leaks(lines)
    if excused and counts == [f"{LEAKS}{excused}"]:
        return True, True, f"{counts[0]}, OBS's own: {how}"
    return False, False, "; ".join(counts)
