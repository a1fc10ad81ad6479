#!/usr/bin/python3
"""Makes the README's picture of QuendalDiagView (docs/viewer.png) from a real
report: the program runs in the client namespace of a routed namespace chain
(tests/lib/netns_topology.py) against the local HTTPS services there, and
uploads its envelope; the viewer turns that envelope into a page, and headless
Chromium takes the picture.

    sudo /usr/bin/python3 scripts/viewer_screenshot.py BUILD_DIR PORT [OUT.png]

BUILD_DIR is a loopback test build for PORT (scripts/configure-test-build.sh);
root is needed for the namespaces. On the path, router 2 stays silent (a gap
that later hops answer past) and the destination answers IPv4 but not IPv6
echo requests (where answers stop); "localhost" shows a host's IPv4 and IPv6
routes side by side. Everything made is removed at the end.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))

from https_services import HttpsServices  # noqa: E402
from netns_topology import Topology, in_namespace, skip_reason  # noqa: E402
from viewer_browser import ViewerBrowser  # noqa: E402

GAME_LOG = """2024-05-01 10:00:01.204 [INFO] launcher: starting Tarrowind 1.16.0 (build 4711)
2024-05-01 10:00:02.881 [INFO] net: resolving game servers
2024-05-01 10:00:03.010 [INFO] net: connecting to {v4}:7777
2024-05-01 10:00:03.046 [INFO] net: connected, session 5f2c91d7
2024-05-01 10:02:44.517 [WARN] net: 14 packets lost in the last 10 s
2024-05-01 10:02:49.002 [WARN] net: \x1b[33mlatency 412 ms\x1b[0m
2024-05-01 10:02:55.730 [ERROR] net: connection to {v6} timed out
2024-05-01 10:02:55.731 [INFO] ui: showing "Connection lost" dialog
"""


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 64
    build, port = os.path.abspath(argv[1]), int(argv[2])
    out = os.path.abspath(argv[3] if len(argv) > 3 else os.path.join(ROOT, "docs", "viewer.png"))
    reason = skip_reason()
    if reason:
        print("viewer_screenshot.py: " + reason, file=sys.stderr)
        return 1
    work = tempfile.mkdtemp(prefix="qdt-viewer-shot-")
    try:
        with Topology(routers=4) as topo:
            topo.sh(topo.client, "echo '0 2147483647' > /proc/sys/net/ipv4/ping_group_range")
            topo.set_router_silent(2)
            topo.sh(topo.destination, "nft -f - <<'EOF'\n"
                    "table inet qdt_v6_silent {\n"
                    "  chain c {\n"
                    "    type filter hook input priority 0; policy accept;\n"
                    "    icmpv6 type echo-request drop\n"
                    "  }\n"
                    "}\nEOF")
            services = HttpsServices(port=port, directory=os.path.join(work, "services"))
            in_namespace(topo.client, services.start)
            try:
                document = {"GameServers": [{"ip": topo.destination_ipv4, "region": "eu"}],
                            "ContentDeliveryNetwork": [{"url": topo.destination_ipv6}],
                            "WebDomains": [{"url": "localhost"}]}
                services.configure({"networktest": {"body": json.dumps(document)}})
                home = os.path.join(work, "home")
                logs = os.path.join(home, "Library", "Logs", "Tarrowind")
                os.makedirs(logs)
                with open(os.path.join(logs, "Player.log"), "w") as f:
                    f.write(GAME_LOG.format(v4=topo.destination_ipv4, v6=topo.destination_ipv6))
                env = dict(os.environ, HOME=home, SSL_CERT_FILE=services.ca_file,
                           XDG_STATE_HOME=os.path.join(work, "state"), NO_PROXY="*")
                result = topo.run(topo.client, [os.path.join(build, "QuendalDiagTool"), "-silent",
                                                "-id", "p-20931", "-user", "Ann"],
                                  env=env, timeout=300)
                posts = [r for r in services.requests() if r["path"] == "/api/11/envelope/"]
                if not posts:
                    print("viewer_screenshot.py: no report was uploaded: %r" % result.stderr,
                          file=sys.stderr)
                    return 1
            finally:
                services.stop()
        report_id = posts[0]["body"].split(b'"', 4)[3].decode()
        envelope = os.path.join(work, report_id + ".envelope")
        with open(envelope, "wb") as f:
            f.write(posts[0]["body"])
        page = os.path.join(work, "page.html")
        subprocess.run([os.path.join(build, "QuendalDiagView"), "-o", page, envelope], check=True,
                       stdin=subprocess.DEVNULL, timeout=120)
        with ViewerBrowser(width=1100, height=1750) as browser:
            browser.open(page)
            problems = browser.console()
            if problems:
                print("viewer_screenshot.py: the browser says %r" % problems, file=sys.stderr)
                return 1
            browser.screenshot(out, full_page=False)
        print(out)
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
