#!/usr/bin/python3
"""The Debian packages from end to end, as a player's or a support
engineer's machine gets them:

  builds quendal-diag-tool and quendal-diag-view with dpkg-buildpackage in a
  temporary copy of the tree (git's tracked files, so nothing of a build
  folder leaks in), checks them with lintian (no error or warning) and their
  control fields, installs both with apt, checks the hardening of the
  installed programs, runs --version and --help of both, finds their manual
  pages, makes a report with -silent -nosend -output (in a network namespace
  of its own that has only loopback, once with ICMP datagram sockets closed
  to every group and once open), views it with the viewer, then purges both
  and finds none of their files left.

Needs root (apt, dpkg, unshare); without it the test is skipped with a
message. Whatever happens, the packages it installed are purged and its
temporary folder is removed. Usage: tests/package/test_packages.py
"""
import fcntl
import ipaddress
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGES = ("quendal-diag-tool", "quendal-diag-view")
PROGRAMS = {"quendal-diag-tool": "QuendalDiagTool", "quendal-diag-view": "QuendalDiagView"}
# Two runs of this test on one machine would install and purge the same
# packages: the second waits for the first.
LOCK = os.path.join("/run/lock" if os.path.isdir("/run/lock") else tempfile.gettempdir(),
                    "quendal-diag-package-test.lock")
APT = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=300"]
# A game log folder given to the build (a space in it, as a build setting may
# have): the report must hold the log put there, which shows that the
# setting passed through debian/rules to CMake.
GAME_LOG_DIR = "Quendal Games/Tarrowind logs"


class Failure(Exception):
    pass


def say(text):
    print("package: " + text, flush=True)


def run(args, timeout, log=None, check=True, **kwargs):
    """Runs args in a session of its own, killed with all it started when it
    outlives timeout or this test is stopped. Returns CompletedProcess with
    text output (into the file log when given)."""
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    if log is not None:
        kwargs["stdout"] = log
        kwargs["stderr"] = subprocess.STDOUT
    else:
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
    process = subprocess.Popen(args, start_new_session=True, **kwargs)
    try:
        out, err = process.communicate(timeout=timeout)
    except BaseException:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()
        raise
    result = subprocess.CompletedProcess(args, process.returncode, out, err)
    if isinstance(result.stdout, bytes):
        result.stdout = result.stdout.decode("utf-8", "replace")
        result.stderr = result.stderr.decode("utf-8", "replace")
    if check and result.returncode != 0:
        raise Failure("%s exited with %d\n%s%s" % (" ".join(args), result.returncode,
                                                   result.stdout or "", result.stderr or ""))
    return result


def dpkg_state(package):
    """The package's state in dpkg ("installed", "config-files", ...), or ""
    when dpkg does not know it or it is not installed."""
    result = run(["dpkg-query", "-W", "-f=${Status}", package], 60, check=False)
    state = result.stdout.split()[-1] if result.returncode == 0 and result.stdout else ""
    return "" if state == "not-installed" else state


def installed(package):
    return dpkg_state(package) == "installed"


def copy_tracked_tree(destination):
    """Copies the files git tracks (as they are in the working tree) to destination."""
    listing = run(["git", "-C", ROOT, "ls-files", "-z"], 60).stdout
    for name in listing.split("\0"):
        source = os.path.join(ROOT, name)
        if not name or not os.path.lexists(source):
            continue  # deleted in the working tree
        target = os.path.join(destination, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target, follow_symlinks=False)


def document_stays_local(path):
    """Whether every target of a network-test document is a loopback address
    or a name under .invalid (or localhost)."""
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    targets = [entry.get("ip", "") for entry in document.get("GameServers", [])]
    targets += [entry.get("url", "") for entry in document.get("ContentDeliveryNetwork", [])]
    for target in targets:
        try:
            if not ipaddress.ip_address(target).is_loopback:
                return False
        except ValueError:
            name = target.rstrip(".").lower()
            if name != "localhost" and not name.endswith(".invalid"):
                return False
    return True


def control_field(deb, field):
    return run(["dpkg-deb", "-f", deb, field], 60).stdout.strip()


def build(tree, work):
    """Builds the packages in tree; returns {package: .deb path} and the .changes path."""
    env = dict(os.environ, ZUDIAG_GAME_LOG_DIR=GAME_LOG_DIR, LC_ALL="C.UTF-8")
    env.pop("DEB_BUILD_OPTIONS", None)
    env.pop("MAKEFLAGS", None)
    if not document_stays_local(os.path.join(tree, "data", "NetworkTest.json")):
        # The report below must not trace anything beyond loopback.
        env["ZUDIAG_NETWORKTEST_JSON"] = "tests/data/NetworkTest.loopback.json"
        say("the default network-test document names addresses beyond loopback: "
            "building with tests/data/NetworkTest.loopback.json")
    log_path = os.path.join(work, "build.log")
    say("building with dpkg-buildpackage -us -uc -b (log: %s)" % log_path)
    # One compiler per core that this process may use (taskset, cgroups).
    jobs = len(os.sched_getaffinity(0)) or 1
    with open(log_path, "w") as log:
        result = run(["dpkg-buildpackage", "-us", "-uc", "-b", "-J%d" % jobs],
                     1800, log=log, check=False, cwd=tree, env=env)
    with open(log_path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    if result.returncode != 0:
        raise Failure("dpkg-buildpackage exited with %d:\n%s" % (result.returncode,
                                                                 text[-6000:]))
    # The build settings reach CMake, the test suite is not built.
    if ("-DZUDIAG_GAME_LOG_DIR=%s" % GAME_LOG_DIR) not in text:
        raise Failure("the build log does not show ZUDIAG_GAME_LOG_DIR passed to CMake")
    if "-DZUDIAG_BUILD_TESTS=OFF" not in text:
        raise Failure("the build log does not show -DZUDIAG_BUILD_TESTS=OFF")
    debs = {}
    changes = None
    for name in sorted(os.listdir(work)):
        match = re.match(r"^(quendal-diag-(?:tool|view))_([^_]+)_[^_]+\.deb$", name)
        if match:
            debs[match.group(1)] = os.path.join(work, name)
        elif name.endswith(".changes"):
            changes = os.path.join(work, name)
    if sorted(debs) != sorted(PACKAGES) or changes is None:
        raise Failure("the build did not leave both packages and a .changes file: %s"
                      % sorted(os.listdir(work)))
    return debs, changes


def check_control(debs, version):
    for package, deb in debs.items():
        if control_field(deb, "Version") != version:
            raise Failure("%s has version %r, the changelog %r"
                          % (package, control_field(deb, "Version"), version))
    relations = {package: " ".join(control_field(deb, field)
                                   for field in ("Depends", "Recommends", "Suggests"))
                 for package, deb in debs.items()}
    tool = relations["quendal-diag-tool"]
    for wanted in ("zenity | kdialog", "xclip", "iputils-ping", "libcurl"):
        if wanted not in tool:
            raise Failure("quendal-diag-tool does not name %s: %s" % (wanted, tool))
    for unwanted in ("quendal-diag-view", "chromium", "firefox", "www-browser"):
        if unwanted in tool:
            raise Failure("quendal-diag-tool pulls in %s: %s" % (unwanted, tool))
    view = relations["quendal-diag-view"]
    for unwanted in ("zenity", "kdialog", "xclip", "libx11", "libgtk", "quendal-diag-tool"):
        if unwanted in view:
            raise Failure("quendal-diag-view pulls in %s: %s" % (unwanted, view))


def check_lintian(changes):
    say("lintian %s" % os.path.basename(changes))
    result = run(["lintian", "--fail-on", "error,warning", "--display-level", ">=warning",
                  changes], 900, check=False)
    if result.stdout.strip():
        print(result.stdout, end="", flush=True)
    if result.returncode != 0:
        raise Failure("lintian found errors or warnings (exit %d)\n%s"
                      % (result.returncode, result.stderr))


def check_hardening(program):
    """The flags of dpkg-buildflags with hardening=+all, as the ELF file shows them."""
    header = run(["readelf", "-hW", program], 60).stdout
    segments = run(["readelf", "-lW", program], 60).stdout
    dynamic = run(["readelf", "-dW", program], 60).stdout
    symbols = run(["readelf", "--dyn-syms", "-W", program], 60).stdout
    checks = {
        "position independent (PIE)": re.search(r"Type:\s+DYN", header)
                                      and re.search(r"FLAGS_1.*\bPIE\b", dynamic),
        "read-only relocations (RELRO)": "GNU_RELRO" in segments,
        "immediate binding (BIND_NOW)": re.search(r"\bBIND_NOW\b|FLAGS_1.*\bNOW\b", dynamic),
        "stack protector": "__stack_chk_fail" in symbols,
        "fortified functions": re.search(r"__\w+_chk\b", symbols),
    }
    missing = [name for name, ok in checks.items() if not ok]
    if missing:
        raise Failure("%s is built without: %s" % (program, ", ".join(missing)))


def check_programs(version):
    for package, program in PROGRAMS.items():
        path = "/usr/bin/" + program
        if not os.access(path, os.X_OK):
            raise Failure("%s is not installed as %s" % (program, path))
        if os.stat(path).st_mode & 0o6000:
            raise Failure("%s has a setuid or setgid bit" % path)
        caps = run(["getcap", path], 60, check=False) if shutil.which("getcap") else None
        if caps is not None and caps.stdout.strip():
            raise Failure("%s has capabilities: %s" % (path, caps.stdout))
        check_hardening(path)
        result = run([path, "--version"], 60)
        if result.stdout != "%s %s\n" % (program, version):
            raise Failure("%s --version printed %r" % (program, result.stdout))
        result = run([path, "--help"], 60)
        if not re.match(r"^[Uu]sage: %s " % program, result.stdout) \
                or "--version" not in result.stdout:
            raise Failure("%s --help printed %r" % (program, result.stdout))
        page = run(["man", "-w", program], 60).stdout.strip()
        if page != "/usr/share/man/man1/%s.1.gz" % program:
            raise Failure("man -w %s found %r" % (program, page))
        text = run(["man", "-P", "cat", program], 60,
                   env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")).stdout
        text = " ".join(text.split())
        for wanted in ("%s %s" % (program, version), "--version", "EXIT STATUS"):
            if wanted not in text:
                raise Failure("the manual page of %s does not show %r" % (program, wanted))
        if program == "QuendalDiagTool" and "net.ipv4.ping_group_range" not in text:
            raise Failure("the manual page of QuendalDiagTool does not name "
                          "net.ipv4.ping_group_range")
    say("both programs installed: --version, --help, manual pages and hardening checked")


def make_report(work, name, ping_range):
    """Runs the installed program with -silent -nosend -output in a network
    namespace of its own that has only loopback (nothing it resolves or sends
    can leave the machine), with net.ipv4.ping_group_range set there.
    Returns the report's members {name: bytes}."""
    home = os.path.join(work, "home")
    logs = os.path.join(home, GAME_LOG_DIR)
    os.makedirs(logs, exist_ok=True)
    with open(os.path.join(logs, "Player.log"), "w") as f:
        f.write("package test: the game log\n")
    report = os.path.join(work, name)
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": home, "LC_ALL": "C.UTF-8",
           "XDG_STATE_HOME": os.path.join(work, "state-" + name)}
    script = ('ip link set lo up && echo "$1" > /proc/sys/net/ipv4/ping_group_range && '
              'shift && exec "$@"')
    result = run(["unshare", "--net", "--", "sh", "-c", script, "sh", ping_range,
                  "/usr/bin/QuendalDiagTool", "-silent", "-nosend", "-output", report],
                 600, check=False, env=env, cwd=work)
    if result.returncode != 0 or not os.path.isfile(report):
        raise Failure("QuendalDiagTool -silent -nosend -output exited with %d\n%s%s"
                      % (result.returncode, result.stdout, result.stderr))
    closing = "Not sent (-nosend): the report was written to %s." % report
    if closing not in result.stderr:
        raise Failure("the run did not end with %r:\n%s" % (closing, result.stderr))
    members = {}
    with tarfile.open(report, "r:gz") as archive:
        for member in archive.getmembers():
            if member.isfile():
                members[member.name] = archive.extractfile(member).read()
    for wanted in ("tracert.json", "system.json", "QuendalDiagTool.log",
                   "game_logs/Player.log"):
        if wanted not in members:
            raise Failure("the report has no %s: %s" % (wanted, sorted(members)))
    facts = json.loads(members["system.json"])
    if facts.get("network_test") != "built in":
        raise Failure("the report's network test is %r, not the built-in document"
                      % facts.get("network_test"))
    servers = json.loads(members["tracert.json"]).get("servers", {})
    addresses = [address["ip"] for server in servers.values()
                 for address in server.get("addresses", [])]
    if not addresses:
        raise Failure("the report traced no address: %s" % members["tracert.json"][:2000])
    for address in addresses:
        if not ipaddress.ip_address(address).is_loopback:
            raise Failure("the report traced %s, beyond loopback" % address)
    return report, members, addresses[0]


def check_reports(work):
    # ICMP datagram sockets closed to every group: the ping command measures.
    closed, members, address = make_report(work, "closed.tar.gz", "1 0")
    log = members["QuendalDiagTool.log"].decode("utf-8", "replace")
    if "falling back to ping driver" not in log:
        raise Failure("with ping_group_range '1 0' the log does not tell of the ping "
                      "fallback:\n" + log[-3000:])
    # Open to every group: the socket driver measures, without a fallback.
    opened, members, _ = make_report(work, "open.tar.gz", "0 2147483647")
    log = members["QuendalDiagTool.log"].decode("utf-8", "replace")
    if "falling back to ping driver" in log:
        raise Failure("with ping_group_range '0 2147483647' the ping command measured:\n"
                      + log[-3000:])
    say("reports made in a loopback-only namespace, with the ping fallback and the "
        "socket driver")
    page = os.path.join(work, "page.html")
    result = run(["/usr/bin/QuendalDiagView", "-o", page, closed, opened], 300, check=False)
    if result.returncode != 0:
        raise Failure("QuendalDiagView exited with %d\n%s" % (result.returncode, result.stderr))
    with open(page, encoding="utf-8") as f:
        html = f.read()
    for wanted in ("<!DOCTYPE html>", "Comparison of 2 reports", address,
                   "package test: the game log"):
        if wanted not in html:
            raise Failure("the viewer's page does not show %r" % wanted)
    say("the viewer made a page of both reports")


def purge(packages):
    run(APT + ["purge"] + list(packages), 600, env=dict(os.environ,
                                                       DEBIAN_FRONTEND="noninteractive"))


def main():
    if os.geteuid() != 0:
        say("skipped: needs root (apt-get, dpkg, unshare)")
        return 0
    for tool in ("dpkg-buildpackage", "dh", "lintian", "git", "unshare", "ip", "man",
                 "readelf"):
        if shutil.which(tool) is None:
            raise Failure("%s is missing: run scripts/install-deps.sh --test" % tool)
    with open(os.path.join(ROOT, "debian", "changelog"), encoding="utf-8") as f:
        version = re.match(r"^\S+ \(([^)]+)\)", f.readline()).group(1)
    # What the programs print: without an epoch or a Debian revision.
    upstream = version.split(":", 1)[-1]
    upstream = upstream.rsplit("-", 1)[0] if "-" in upstream else upstream

    lock = open(LOCK, "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    for package in PACKAGES:
        if installed(package):
            raise Failure("%s is installed already; purge it before this test "
                          "(apt-get purge %s)" % (package, package))
    work = tempfile.mkdtemp(prefix="qdt-package-")
    # apt reads the packages as its own user (_apt) where it can.
    os.chmod(work, 0o755)
    ours = []
    try:
        tree = os.path.join(work, "quendal-diag")
        copy_tracked_tree(tree)
        debs, changes = build(tree, work)
        check_control(debs, version)
        check_lintian(changes)

        say("installing %s with apt-get" % ", ".join(os.path.basename(d) for d in debs.values()))
        ours = list(PACKAGES)
        run(APT + ["install"] + ["./" + os.path.basename(debs[p]) for p in PACKAGES], 900,
            cwd=work, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        files = {}
        for package in PACKAGES:
            if not installed(package):
                raise Failure("%s is not installed after apt-get install" % package)
            files[package] = run(["dpkg", "-L", package], 60).stdout.split("\n")
        check_programs(upstream)
        check_reports(work)

        purge(PACKAGES)
        ours = []
        left = []
        for package, paths in files.items():
            if dpkg_state(package):
                left.append("%s is still %s" % (package, dpkg_state(package)))
            for path in paths:
                if not path or path in ("/.",) or not os.path.lexists(path):
                    continue
                # Folders shared with other packages (/usr/bin) stay; the
                # packages' own (/usr/share/doc/<package>) go.
                if not os.path.isdir(path) or os.path.islink(path) or package in path:
                    left.append(path)
        if left:
            raise Failure("left after apt-get purge: %s" % ", ".join(left))
        say("both purged; none of their %d paths left" % sum(len(p) for p in files.values()))
    finally:
        if ours:
            say("purging %s after a failure" % ", ".join(ours))
            try:
                present = [p for p in ours if dpkg_state(p)]
                if present:
                    purge(present)
            except BaseException as error:  # keep the first failure in view
                say("could not purge: %s" % error)
        shutil.rmtree(work, ignore_errors=True)
        lock.close()
    say("passed")
    return 0


def stop(signum, _frame):
    say("stopped by %s: cleaning up" % signal.Signals(signum).name)
    raise SystemExit(128 + signum)


if __name__ == "__main__":
    for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(number, stop)
    try:
        sys.exit(main())
    except Failure as failure:
        say("FAILED: %s" % failure)
        sys.exit(1)
