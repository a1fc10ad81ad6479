"""Helpers for the tests of the consent dialog, the result dialog and the clipboard.

Stand-in helper programs are shell scripts written into a temporary directory
that is put first on PATH. Every call of a stand-in leaves one record there:
its name, its arguments after the program name, where its standard streams
lead and what it read on standard input.
"""
import os
import select
import signal
import subprocess
import threading
import time

from qdt import PROGRAM

CONSENT_TITLE = "Quendal Games Diagnostics Tool"
CONSENT_TEXT = "\n".join([
    "By running this tool you are giving Quendal Games permission to gather necessary "
    "information from your computer to help identify and fix issues.",
    "Information collected may include: Installed apps, running apps, system info,",
    "driver versions, game logs, launcher logs, crash reports and IP address / other "
    "networking information.",
    "This information is used solely for the purpose of helping you fix issues with your game.",
    "Information is automatically deleted by us within 30 days or earlier.",
    "If you have any questions or concerns please reach out to support.",
    "",
    "For sending diagnostic data, the tool will run for around 120 seconds or less.",
])
RESULT_TITLE = "Report Finished"
RESULT_TEXT = ("Your diagnostics report ID is %s and has been set to your clipboard. "
               "Give this ID to staff or screenshot this message.")
RESULT_SAVED_TITLE = "Report Not Sent Yet"
RESULT_SAVED_TEXT = ("Your diagnostics report could not be sent yet. It has been saved on this "
                     "computer and will be sent the next time this tool runs. Its ID is %s and "
                     "has been set to your clipboard. Give this ID to staff or screenshot this "
                     "message.")
RESULT_NOT_SENT_TITLE = "Report Not Sent"
RESULT_NOT_SENT_TEXT = ("Your diagnostics report could not be sent, so staff cannot look it up "
                        "yet. Its ID is %s and has been set to your clipboard. Please run this "
                        "tool again later, or tell staff this ID and that the report could not "
                        "be sent.")

_STAND_IN = """#!/bin/sh
rec='{calls}'/$(/bin/date +%s%N)-{name}-$$
for a in "$@"; do printf '%s\\0' "$a"; done > "$rec.args"
s=$(/usr/bin/readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)
printf '%s\\n' "$s" > "$rec.std"
{read_input}
{tail}
"""


def write_stand_in(bin_dir, calls_dir, name, status=0, read_input=False, tail=""):
    """Writes bin_dir/name: records its call in calls_dir, then runs tail and ends with status."""
    path = os.path.join(bin_dir, name)
    script = _STAND_IN.format(
        calls=calls_dir,
        name=name,
        read_input="/bin/cat > \"$rec.in\"" if read_input else "",
        tail=(tail + "\n" if tail else "") + "exit %d" % status)
    with open(path, "w") as f:
        f.write(script)
    os.chmod(path, 0o755)


def make_stand_in_dirs(tmp):
    """Makes tmp/bin, tmp/calls and tmp/home and puts recording stand-ins for the
    clipboard programs into bin, so that no selection server outlives a test.
    Returns (bin, calls, home)."""
    dirs = tuple(os.path.join(tmp, d) for d in ("bin", "calls", "home"))
    for d in dirs:
        os.mkdir(d)
    for name in ("xclip", "xsel", "wl-copy"):
        write_stand_in(dirs[0], dirs[1], name, read_input=True)
    return dirs


def recorded_calls(calls_dir):
    """The stand-in calls in the order they happened: dicts with name, args, std, input."""
    calls = []
    for entry in sorted(os.listdir(calls_dir)):
        if not entry.endswith(".args"):
            continue
        base = os.path.join(calls_dir, entry[:-len(".args")])
        with open(base + ".args", "rb") as f:
            args = [a.decode() for a in f.read().split(b"\0")[:-1]]
        std = ""
        if os.path.exists(base + ".std"):
            with open(base + ".std") as f:
                std = f.read()
        data = None
        if os.path.exists(base + ".in"):
            with open(base + ".in", "rb") as f:
                data = f.read()
        name = "-".join(entry[:-len(".args")].split("-")[1:-1])
        calls.append({"name": name, "args": args, "std": std.split("\n"),
                      "input": data})
    return calls


def desktop_env(home, bin_dir=None, display=None):
    """An environment with a private HOME (its state folder too), no Wayland, DISPLAY
    as given, stand-ins first on PATH."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "ZENITY_FORCE", "XAUTHORITY")}
    env["HOME"] = home
    env["XDG_STATE_HOME"] = os.path.join(home, ".local", "state")
    if display is not None:
        env["DISPLAY"] = display
    if bin_dir is not None:
        tail = os.environ.get("PATH", "/usr/bin:/bin")
        env["PATH"] = bin_dir + (":" + tail if tail else "")
    return env


def without_session_services(env, tmp):
    """No accessibility bus, no session bus: a real dialog starts nothing on the side."""
    env["NO_AT_BRIDGE"] = "1"
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(tmp, "no-bus")
    return env


def went_on_past_consent(stdout, stderr, output_path=None):
    """True when a -verbose run shows that it went on past the consent dialog.

    Any of: a collector ran (its "collector (" lines in the -verbose echo), the
    run reached the sending step without a sender ("No sender registered"), or
    the -output archive was written.
    """
    return (b"collector (" in stdout
            or b"No sender registered" in stderr
            or (output_path is not None and os.path.exists(output_path)))


def program_command(args):
    """The command line that runs the program with args in a network namespace of its
    own, so that no run past consent can reach anything beyond this machine."""
    return ["unshare", "--net", "--", PROGRAM] + list(args)


def kill_group(proc):
    """Kills the process group that proc leads (made with start_new_session) and reaps proc."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass


def run_in_session(args, env, timeout=120, **popen_args):
    """Runs the program in a new session (no controlling terminal); returns
    (status, stdout, stderr). Whatever is left of its process group is killed."""
    proc = subprocess.Popen(program_command(args), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            start_new_session=True, **popen_args)
    try:
        out, err = proc.communicate(timeout=timeout)
        return proc.returncode, out, err
    finally:
        kill_group(proc)


def wait_until(predicate, timeout, step=0.05):
    """Polls predicate until it returns a true value or timeout seconds passed; returns its value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


class XdotoolMixin:
    """Finds and answers windows on the display named in self.env with xdotool."""

    def tool(self, *args):
        return subprocess.run(list(args), env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=15)

    def find_window(self, title):
        ids = self.tool("xdotool", "search", "--name", "^%s$" % title).stdout.split()
        return ids[0].decode() if ids else None

    def press(self, window, key):
        self.tool("xdotool", "windowfocus", "--sync", window)
        self.tool("xdotool", "key", "--clearmodifiers", key)


class VirtualDisplay:
    """Xvfb on the first free display number, no TCP; stopped and reaped by stop()."""

    def __init__(self, log_path):
        read_end, write_end = os.pipe()
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0",
             "1280x1024x24"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
            pass_fds=(write_end,), start_new_session=True)
        os.close(write_end)
        try:
            number = b""
            deadline = time.monotonic() + 20
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                ready, _, _ = select.select([read_end], [], [], 0.2)
                if ready:
                    chunk = os.read(read_end, 16)
                    if not chunk:
                        break
                    number += chunk
            if not number.strip().isdigit():
                raise RuntimeError("Xvfb did not report a display number")
            self.display = ":" + number.strip().decode()
        except BaseException:
            self.stop()
            raise
        finally:
            os.close(read_end)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
        self.log.close()


class Stream:
    """Collects what a child writes on one pipe, on a thread of its own."""

    def __init__(self, pipe):
        self.data = b""
        self._pipe = pipe
        self._thread = threading.Thread(target=self._pump, daemon=True)
        self._thread.start()

    def _pump(self):
        for chunk in iter(lambda: self._pipe.read1(4096), b""):
            self.data += chunk

    def join(self):
        self._thread.join(timeout=10)
