#!/usr/bin/python3
"""scripts/npm-fetch.sh reports why npm could not fetch a package in npm's own words: a
registry on loopback whose certificate npm refuses (openssl s_server with a certificate of its
own) must show npm's error about it, not only the script's line.

    /usr/bin/python3 -m unittest tests/python/test_npm_fetch.py
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "npm-fetch.sh")


def free_loopback_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


@unittest.skipUnless(shutil.which("npm") and shutil.which("openssl"), "needs npm and openssl")
class RefusedCertificateTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="sorrelcut-npm-fetch-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", "key.pem", "-out", "cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1"],
            cwd=self.folder, check=True, capture_output=True)
        self.port = free_loopback_port()
        self.server = subprocess.Popen(
            ["openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:%d" % self.port,
             "-cert", "cert.pem", "-key", "key.pem"],
            cwd=self.folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_server)
        deadline = time.monotonic() + 30
        while not accepts(self.port):
            self.assertLess(time.monotonic(), deadline, "openssl s_server did not start")
            time.sleep(0.1)

    def stop_server(self):
        self.server.terminate()
        self.server.wait(timeout=30)

    def test_npms_own_error_is_shown(self):
        env = {key: value for key, value in os.environ.items()
               if not key.lower().endswith("_proxy") and not key.lower().startswith("npm_config_")}
        env.update({
            "HOME": self.folder,
            "SORRELCUT_CACHE": os.path.join(self.folder, "cache"),
            "npm_config_registry": "https://127.0.0.1:%d/" % self.port,
            "npm_config_cache": os.path.join(self.folder, "npm-cache"),
            "npm_config_userconfig": os.path.join(self.folder, "npmrc"),
            "npm_config_fetch_retries": "0",
            "npm_config_update_notifier": "false",
        })
        fetch = subprocess.run(
            ["bash", "-c", 'source "$0" && npm_fetch left-pad 1.3.0 sha512-none left-pad-1.3.0.tgz', SCRIPT],
            env=env, capture_output=True, text=True, timeout=300)
        self.assertNotEqual(fetch.returncode, 0)
        self.assertIn("npm pack left-pad@1.3.0 failed", fetch.stderr)
        # npm's own lines (npm 9: "npm ERR!", npm 10 and later: "npm error") name the refusal.
        own = [line for line in fetch.stderr.splitlines() if line.startswith(("npm ERR!", "npm error"))]
        self.assertTrue(own, fetch.stderr)
        self.assertIn("certificate", " ".join(own).lower(), fetch.stderr)
        self.assertEqual(os.listdir(os.path.join(self.folder, "cache", "npm")), [])


if __name__ == "__main__":
    unittest.main()
