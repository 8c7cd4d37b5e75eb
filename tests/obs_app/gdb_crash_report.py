# Runs OBS under gdb and, should it die of a fatal signal, writes what it was doing then: every
# thread's stack with the object file of each frame (JSON for obs_app_check.py, text beside it).
# gdb exits with OBS's own exit status, or 128 + the signal as a shell reports a death by signal.
#
#   SORRELCUT_CRASH_REPORT=DIR/crash gdb -q -nx -batch -x gdb_crash_report.py --args obs ...
#
# writes DIR/crash.json and DIR/crash.txt only when gdb stopped OBS: for a fatal signal, or
# should gdb be stopped itself. Any other signal goes to OBS as it would without gdb, unseen
# (SIGINT too, also when timeout sends it to gdb at the run's limit: it is how OBS is asked to
# quit).
import json
import os
import signal
import traceback

import gdb

FATAL = ("SIGSEGV", "SIGBUS", "SIGILL", "SIGFPE", "SIGABRT", "SIGSYS")
FRAMES_MAX = 256  # per thread; a stack overflow would otherwise be walked forever
report = os.environ["SORRELCUT_CRASH_REPORT"]


def setup():
    for command in ("set pagination off", "set confirm off", "set width 0", "set height 0",
                    "set print thread-events off", "set print inferior-events off",
                    "handle all nostop noprint pass", "handle SIGINT nostop noprint pass",
                    "handle " + " ".join(FATAL) + " stop print nopass"):
        gdb.execute(command, to_string=True)
    try:  # gdb 12 and later would otherwise ask a server for the libraries' symbols
        gdb.execute("set debuginfod enabled off", to_string=True)
    except gdb.error:
        pass


def frames_of(thread, executable):
    thread.switch()
    frames = []
    frame = gdb.newest_frame()
    while frame is not None and len(frames) < FRAMES_MAX:
        pc = frame.pc()
        # A caller's pc is its return address, which can be the first byte after the call's
        # function; the call itself is one byte before. (The outermost frame of a thread can
        # have pc 0.)
        lookup = pc - 1 if frames and pc > 0 else pc
        sal = frame.find_sal()
        frames.append({
            "pc": f"0x{pc:x}",
            "function": frame.name(),
            "object": gdb.solib_name(lookup) or executable,
            "source": f"{sal.symtab.filename}:{sal.line}" if sal.symtab else None,
        })
        try:
            frame = frame.older()
        except gdb.error:
            break
    return frames


def signal_origin():
    """Where the signal came from: a fault at an address, or a process that sent it."""
    info = gdb.parse_and_eval("$_siginfo")
    code = int(info["si_code"])
    if code <= 0:  # SI_USER, SI_TKILL, ...: sent, not a fault
        return {"code": code, "sent_by": int(info["_sifields"]["_kill"]["si_pid"])}
    return {"code": code, "address": f"0x{int(info['_sifields']['_sigfault']['si_addr']):x}"}


def write_report(signo):
    inferior = gdb.selected_inferior()
    executable = gdb.current_progspace().filename
    crashed = gdb.selected_thread()
    threads = []
    for thread in sorted(inferior.threads(), key=lambda t: t.num):
        entry = {"number": thread.num, "name": thread.name, "crashed": thread.ptid == crashed.ptid}
        try:
            entry["frames"] = frames_of(thread, executable)
        except (gdb.error, ValueError, OverflowError) as error:  # reported as unread
            entry.update(frames=[], error=str(error))
        threads.append(entry)
    crashed.switch()
    objects = sorted({o.filename for o in gdb.objfiles() if o.filename})
    origin = signal_origin()
    with open(report + ".json", "w") as f:
        json.dump({"signal": signal.Signals(signo).name, "origin": origin, "threads": threads,
                   "objects": objects}, f)
    with open(report + ".txt", "w") as f:
        f.write(f"OBS received {signal.Signals(signo).name} ({origin})\n\n")
        f.write(gdb.execute("bt", to_string=True))
        f.write("\n")
        f.write(gdb.execute("thread apply all bt", to_string=True))


def main():
    setup()
    gdb.execute("run")
    if gdb.selected_inferior().pid == 0:  # OBS has ended by itself
        code = gdb.parse_and_eval("$_exitcode")
        if code.type.code != gdb.TYPE_CODE_VOID:
            gdb.execute(f"quit {int(code)}")
        gdb.execute(f"quit {128 + int(gdb.parse_and_eval('$_exitsignal'))}")
    signo = int(gdb.parse_and_eval("$_siginfo.si_signo"))
    try:
        write_report(signo)
    except Exception:  # OBS is ended all the same; without a report the crash is not excused
        traceback.print_exc()
    gdb.execute("kill")
    gdb.execute(f"quit {128 + signo}")


main()
