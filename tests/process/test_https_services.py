"""The local HTTPS services that the networked tests rely on behave as documented."""
import http.client
import json
import os
import socket
import ssl
import time
import unittest

import qdt
from https_services import HttpsServices


def request(port, host, method, path, ca_file, body=None, headers=None, timeout=10):
    context = ssl.create_default_context(cafile=ca_file)
    connection = http.client.HTTPSConnection(host, port, context=context, timeout=timeout)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def listening_addresses(port):
    """Local addresses of TCP sockets listening on port, from /proc/net/tcp{,6}."""
    found = []
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(name) as f:
            for line in f.read().splitlines()[1:]:
                fields = line.split()
                address, hex_port = fields[1].rsplit(":", 1)
                if int(hex_port, 16) == port and fields[3] == "0A":
                    found.append(address)
    return sorted(found)


class HttpsServicesTest(unittest.TestCase):
    def test_routes_recording_and_loopback_only(self):
        port = int(qdt.TEST_PORT) if qdt.TEST_PORT else 0
        with HttpsServices(port=port) as services:
            if port:
                self.assertEqual(services.port, port)
            # Loopback only: 127.0.0.1 and ::1, nothing else.
            self.assertEqual(listening_addresses(services.port),
                             sorted(["0100007F", "00000000000000000000000001000000"]))
            ca = services.ca_file
            self.assertEqual(request(services.port, "127.0.0.1", "GET", "/", ca)[2], b"127.0.0.1")
            self.assertEqual(request(services.port, "::1", "GET", "/", ca)[2], b"::1")

            services.configure({
                "echo": {"chunk_size": 3, "body": "a body in small chunks"},
                "echo_ipv6": {"status": 503, "error_page": 4096},
                "networktest": {"status": 200, "body": "{\"x\": 1}"},
                "envelope": {"status": 429},
            })
            status, headers, body = request(services.port, "localhost", "GET", "/", ca)
            self.assertEqual((status, body), (200, b"a body in small chunks"))
            self.assertEqual(headers.get("Transfer-Encoding"), "chunked")
            status, _, body = request(services.port, "::1", "GET", "/", ca)
            self.assertEqual((status, len(body)), (503, 4096))
            status, _, body = request(services.port, "localhost", "GET", "/NetworkTest.json", ca)
            self.assertEqual((status, body), (200, b"{\"x\": 1}"))
            envelope = b'{"event_id":"0123"}\n{"type":"event"}\n'
            status, _, body = request(services.port, "localhost", "POST", "/api/11/envelope/", ca,
                                      body=envelope,
                                      headers={"Content-Type": "application/x-sentry-envelope"})
            self.assertEqual(status, 429)
            services.configure({})
            status, _, body = request(services.port, "127.0.0.1", "POST", "/api/11/envelope/",
                                      ca, body=envelope)
            self.assertEqual((status, json.loads(body)), (200, {"id": "0123"}))
            self.assertEqual(request(services.port, "127.0.0.1", "GET", "/other", ca)[0], 404)

            records = services.requests()
            posts = [r for r in records if r["method"] == "POST"]
            self.assertEqual(len(posts), 2)
            self.assertEqual(posts[0]["path"], "/api/11/envelope/")
            self.assertEqual(posts[0]["body"], envelope)
            self.assertIn(["Content-Type", "application/x-sentry-envelope"], posts[0]["headers"])
            self.assertEqual([r["family"] for r in records[:2]], ["ipv4", "ipv6"])
            state_dir = services.dir
            pid = services.process.pid
        # Stopped, reaped and cleaned up.
        self.assertFalse(os.path.exists(state_dir))
        self.assertFalse(os.path.exists("/proc/%d" % pid))
        self.assertEqual(listening_addresses(services.port), [])

    def test_delay_and_close(self):
        with HttpsServices(port=0, config={"echo_ipv4": {"delay": 30}}) as services:
            started = time.monotonic()
            with self.assertRaises((socket.timeout, TimeoutError)):
                request(services.port, "127.0.0.1", "GET", "/", services.ca_file, timeout=1)
            self.assertLess(time.monotonic() - started, 5)
            services.configure({"echo": {"close": True}})
            with self.assertRaises(http.client.RemoteDisconnected):
                request(services.port, "::1", "GET", "/", services.ca_file)
            # A pending delayed answer does not hold up the stop.
            started = time.monotonic()
        self.assertLess(time.monotonic() - started, 5)

    def test_answers_per_event_and_http2_offer(self):
        config = {"envelope": {"status": 503}, "envelope_ids": {"0123": {"status": 400}}}
        with HttpsServices(port=0, http2=True, config=config) as services:
            ca = services.ca_file
            for event_id, expected in (("0123", 400), ("4567", 503)):
                body = b'{"event_id":"%s"}\n' % event_id.encode()
                status, _, _ = request(services.port, "localhost", "POST", "/api/11/envelope/",
                                       ca, body=body)
                self.assertEqual(status, expected, event_id)
            self.assertEqual([r["protocol"] for r in services.requests()], ["HTTP/1.1"] * 2)
            # A client that offers HTTP/2 gets it.
            context = ssl.create_default_context(cafile=ca)
            context.set_alpn_protocols(["h2", "http/1.1"])
            with socket.create_connection(("127.0.0.1", services.port), timeout=10) as raw:
                with context.wrap_socket(raw, server_hostname="localhost") as tls:
                    self.assertEqual(tls.selected_alpn_protocol(), "h2")

    def test_certificate_from_another_ca_is_refused(self):
        with HttpsServices(port=0, other_ca=True) as services:
            with self.assertRaises(ssl.SSLCertVerificationError):
                request(services.port, "127.0.0.1", "GET", "/", services.ca_file)
            # The served certificate does verify against the other CA.
            other_ca = os.path.join(services.dir, "other", "ca.pem")
            self.assertEqual(request(services.port, "127.0.0.1", "GET", "/", other_ca)[2],
                             b"127.0.0.1")
            self.assertEqual(len(services.requests()), 1)


if __name__ == "__main__":
    unittest.main()
