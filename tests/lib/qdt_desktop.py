"""Helpers for the tests of the consent dialog, the result dialog and the clipboard.

Stand-in helper programs are shell scripts written into a temporary directory
that is put first on PATH. Every call of a stand-in leaves one record there:
its name, its arguments after the program name, where its standard streams
lead and what it read on standard input.
"""
import ctypes
import fcntl
import json
import os
import select
import signal
import socket
import struct
import subprocess
import termios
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

    def wait_for_consent(self, proc, out, err, timeout=60):
        """The consent dialog's window once it shows; else the test fails with
        what the program proc (its output read by Streams out and err) said."""
        window = wait_until(lambda: self.find_window(CONSENT_TITLE), timeout=timeout, step=0.2)
        if window is None:
            kill_group(proc)
            out.join()
            err.join()
            probe = subprocess.run(["xdotool", "getdisplaygeometry"], env=self.env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, timeout=15).stdout
            server_log = ""
            if getattr(self, "xvfb", None) is not None:
                with open(self.xvfb.log_path, "rb") as f:
                    server_log = f.read()[-2000:]
            self.fail("the consent dialog did not appear on %s: %r; the display now: %r; "
                      "its server said: %r" % (self.env.get("DISPLAY"), (out.data, err.data),
                                               probe, server_log))
        return window

    def is_viewable(self, window):
        return b"Map State: IsViewable" in self.tool("xwininfo", "-id", window).stdout

    def press(self, window, key):
        """Types key into window. A window is found by its name as soon as it
        exists; a key sent before it is mapped would go nowhere, so this
        waits for that first."""
        wait_until(lambda: self.is_viewable(window), timeout=30, step=0.1)
        self.tool("xdotool", "windowfocus", "--sync", window)
        self.tool("xdotool", "key", "--clearmodifiers", key)

    def click(self, x, y):
        self.tool("xdotool", "mousemove", "--sync", str(x), str(y))
        self.tool("xdotool", "click", "1")

    def window_command_line(self, window):
        """The arguments of the program that shows window, by its _NET_WM_PID."""
        pid = self.tool("xdotool", "getwindowpid", window).stdout.strip()
        if not pid.isdigit():
            return []
        try:
            with open("/proc/%s/cmdline" % pid.decode(), "rb") as f:
                return [a.decode() for a in f.read().split(b"\0")[:-1]]
        except OSError:
            return []

    def find_progress_window(self, title):
        """The zenity progress window titled title, or None."""
        ids = self.tool("xdotool", "search", "--name", "^%s$" % title).stdout.split()
        for window in ids:
            if "--progress" in self.window_command_line(window.decode()):
                return window.decode()
        return None


def _display_in_use(number):
    """True when an X server answers on display number's socket file."""
    path = "/tmp/.X11-unix/X%d" % number
    if not os.path.exists(path):
        return False
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.settimeout(2)
        probe.connect(path)
        return True
    except OSError:
        return False  # a socket file left by a server that is gone
    finally:
        probe.close()


class VirtualDisplay:
    """Xvfb on a display number of its own, no TCP; stopped and reaped by stop().

    The number is held with a lock on /tmp/qdt-xvfb-N.lock for the display's
    life. Xvfb's own choice (-displayfd alone) is not enough once tests run in
    network namespaces of their own: each namespace has its own abstract
    socket, so every Xvfb took display 0 and they overwrote each other's
    socket file, through which a program in yet another namespace (the
    program under test, see program_command) then reached another test's
    display.

    -noreset: by default an X server resets when its last client leaves and
    refuses the connections that arrive meanwhile, so a dialog started just as
    the one before it ended (or as an xdotool call ended) could not open the
    display."""

    def __init__(self, log_path):
        self.lock = None
        self.proc = None
        self.log_path = log_path
        self.log = open(log_path, "wb")
        try:
            number = self._reserve()
            read_end, write_end = os.pipe()
            self.proc = subprocess.Popen(
                ["Xvfb", ":%d" % number, "-displayfd", str(write_end), "-nolisten", "tcp",
                 "-noreset", "-screen", "0", "1280x1024x24"],
                stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
                pass_fds=(write_end,), start_new_session=True)
            os.close(write_end)
            # Xvfb writes the number, then a newline, then closes its end; the
            # read end stays open until the newline came, since a write that
            # fails ends the server.
            said = b""
            deadline = time.monotonic() + 20
            try:
                while not said.endswith(b"\n") and time.monotonic() < deadline:
                    ready, _, _ = select.select([read_end], [], [], 0.2)
                    if ready:
                        chunk = os.read(read_end, 16)
                        if not chunk:
                            break
                        said += chunk
            finally:
                os.close(read_end)
            if said.strip() != str(number).encode():
                raise RuntimeError("Xvfb did not start on display :%d" % number)
            self.display = ":%d" % number
        except BaseException:
            self.stop()
            raise

    def _reserve(self):
        for number in range(20, 400):
            lock = open("/tmp/qdt-xvfb-%d.lock" % number, "a")
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                lock.close()
                continue
            if _display_in_use(number):
                lock.close()
                continue
            self.lock = lock
            return number
        raise RuntimeError("no free display number")

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
        self.log.close()
        if self.lock is not None:
            self.lock.close()  # the number is free again once the server is gone
            self.lock = None


class SessionBus:
    """A private D-Bus session bus (dbus-daemon in a process group of its own).
    Programs on it reach the accessibility bus that it starts on demand;
    stop() ends the bus and whatever it started.

    runtime_dir (a directory of the test's own) becomes XDG_RUNTIME_DIR of the
    bus and what it starts: the accessibility bus puts its socket there, not
    at the one path in the home directory that every other session's
    accessibility bus would take over."""

    def __init__(self, runtime_dir):
        os.makedirs(runtime_dir, mode=0o700, exist_ok=True)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        env["XDG_RUNTIME_DIR"] = runtime_dir
        self.proc = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=env, start_new_session=True)
        try:
            ready, _, _ = select.select([self.proc.stdout], [], [], 20)
            self.address = self.proc.stdout.readline().decode().strip() if ready else ""
            if not self.address:
                raise RuntimeError("dbus-daemon did not report its address")
        except BaseException:
            self.stop()
            raise

    def stop(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                break
            try:
                self.proc.wait(timeout=10)
                break
            except subprocess.TimeoutExpired:
                pass
        self.proc.stdout.close()


_ACCESSIBLE_PROGRESS = """
import json, gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi
found = {"labels": [], "percent": None, "cancel": None}
def walk(a, found):
    role = a.get_role_name()
    if role == "label" and a.get_name():
        found["labels"].append(a.get_name())
    elif role == "progress bar":
        found["percent"] = round(a.get_current_value() * 100)
    elif role == "push button" and a.get_name() == "Cancel":
        e = a.get_extents(Atspi.CoordType.SCREEN)
        found["cancel"] = [e.x + e.width // 2, e.y + e.height // 2]
    for i in range(a.get_child_count()):
        child = a.get_child_at_index(i)
        if child is not None:
            walk(child, found)
desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app is not None and app.get_name() == "zenity":
        seen = {"labels": [], "percent": None, "cancel": None}
        walk(app, seen)
        if seen["percent"] is not None:
            found = seen
print(json.dumps(found))
"""


def read_progress_window(env):
    """What a zenity progress window on env's display and session bus shows,
    read through the accessibility tree: {"labels": [texts], "percent": N or
    None, "cancel": [x, y] of the Cancel button's middle or None}."""
    try:
        result = subprocess.run(["/usr/bin/python3", "-W", "ignore", "-c", _ACCESSIBLE_PROGRESS],
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, timeout=20)
        return json.loads(result.stdout or b"{}")
    except (subprocess.TimeoutExpired, ValueError):
        return {}


def become_subreaper():
    """Orphaned descendants of this process become its children (so that a
    helper left behind by the program under test can be seen and reaped)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER


def _running_processes():
    """(pid, parent pid, process group) of every process that is not a zombie."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[0] != "Z":
            yield int(entry), int(fields[1]), int(fields[2])


def live_children():
    """Pids of this process's children that still run (zombies are reaped)."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            break
    return {pid for pid, parent, _ in _running_processes() if parent == os.getpid()}


def group_members(pgid):
    """Pids of the processes that still run in process group pgid."""
    return [pid for pid, _, group in _running_processes() if group == pgid]


def kill_pids(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    live_children()


def run_on_terminal(command, env, answer=None, prompt_end=b"any other answer cancels: ",
                    stderr_on_terminal=False, columns=None, timeout=60, stdout_on_terminal=False):
    """Runs command in a session of its own whose controlling terminal is a new
    pseudo-terminal, types answer once prompt_end appeared there, and dismisses
    a result alert on it. Standard output and standard error are each the
    terminal with stdout_on_terminal / stderr_on_terminal, else a pipe.
    Returns (status, stdout, stderr, what the terminal showed) with the
    terminal's bytes as they came (b"" for a stream on the terminal)."""
    master, slave = os.openpty()
    if columns is not None:
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))

    def take_terminal():
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

    try:
        proc = subprocess.Popen(
            command, stdin=subprocess.DEVNULL,
            stdout=slave if stdout_on_terminal else subprocess.PIPE,
            stderr=slave if stderr_on_terminal else subprocess.PIPE, env=env,
            start_new_session=True, pass_fds=(slave,), preexec_fn=take_terminal)
    except BaseException:
        os.close(master)
        raise
    finally:
        os.close(slave)
    out = Stream(proc.stdout) if proc.stdout is not None else None
    err = Stream(proc.stderr) if proc.stderr is not None else None
    seen = b""
    answered = answer is None
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                seen += chunk
            if not answered and prompt_end in seen:
                os.write(master, answer)
                answered = True
            # A result alert on the terminal, should one come, is dismissed.
            if seen.endswith(b"Press Enter for OK: "):
                os.write(master, b"\n")
                seen += b"\n"
            if proc.poll() is not None and not ready:
                break
        status = proc.wait(timeout=30)
        for stream in (out, err):
            if stream is not None:
                stream.join()
        return (status, out.data if out is not None else b"",
                err.data if err is not None else b"", seen)
    finally:
        kill_group(proc)
        os.close(master)
        for pipe in (proc.stdout, proc.stderr):
            if pipe is not None:
                pipe.close()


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
