"""The self-updater of a copy of the program, started from a YAML file,
against an update folder on Python's HTTPS server (a certificate made by
openssl, trusted through SSL_CERT_FILE): a signed manifest brings a verified
download of 300 MiB without the server's memory growing with it, a restart
finds it ready without fetching it again, and a damaged file, an unsigned
manifest or an update server that dies mid-download leave no file behind.
The manifests are signed with `openssl pkeyutl -rawin` by the private half
of the test key that the test builds carry."""

import base64
import hashlib
import http.server
import json
import os
import shutil
import ssl
import stat
import subprocess
import threading
import time

from harness import QUIET_CONF, E2ETestCase, ServerProcess, program, require

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
KEY = os.path.join(REPO, "internal", "selfupdate", "testdata", "update_test_key.pem")
FILE = "velmlive-9.0.0"


class UpdateFolder(http.server.BaseHTTPRequestHandler):
    """Serves the test's update folder from memory and counts the GETs."""

    def do_GET(self):
        folder = self.server.folder
        with folder.lock:
            folder.gets[self.path] = folder.gets.get(self.path, 0) + 1
            folder.lock.notify_all()
        name = self.path.removeprefix("/updates/")
        body = folder.files.get(name)
        if body is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if name == FILE and folder.die_after is not None:
            # The update server goes away halfway through the file.
            self.wfile.write(body[:folder.die_after])
            self.wfile.flush()
            self.connection.shutdown(2)
            return
        view = memoryview(body)
        for i in range(0, len(body), 1 << 20):
            self.wfile.write(view[i:i + (1 << 20)])

    def log_message(self, *args):
        pass


class Folder:
    def __init__(self):
        self.files: dict[str, bytes] = {}
        self.gets: dict[str, int] = {}
        self.die_after: int | None = None
        self.lock = threading.Condition()

    def count(self, name: str) -> int:
        with self.lock:
            return self.gets.get("/updates/" + name, 0)

    def wait_count(self, name: str, n: int, timeout: float = 120) -> None:
        with self.lock:
            if not self.lock.wait_for(lambda: self.gets.get("/updates/" + name, 0) >= n, timeout):
                raise AssertionError(f"no GET #{n} of {name}: {self.gets}")


class SelfUpdateTest(E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        require("openssl")
        self.cert = self.path("cert.pem")
        key = self.path("key.pem")
        self.run_cmd(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", key, "-out", self.cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                      "-addext", "subjectAltName=IP:127.0.0.1"])
        self.folder = Folder()
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), UpdateFolder)
        server.folder = self.folder
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.shutdown)
        self.url = f"https://127.0.0.1:{server.server_address[1]}/updates/"
        # A copy of the program in a folder of its own, which the update
        # files go beside.
        os.makedirs(self.path("bin"))
        self.exe = self.path("bin/velmlive")
        shutil.copy2(program(), self.exe)
        with open(self.path("velmlive.yml"), "w") as f:
            f.write(QUIET_CONF.replace("updateCheck: no", f"updateCheck: yes\nupdateSchedule: often\nupdateURL: {self.url}"))

    def publish(self, data: bytes, manifest_edit=None) -> str:
        sha = hashlib.sha256(data).hexdigest()
        manifest = json.dumps({"version": "9.0.0", "file": FILE, "size": len(data), "sha256": sha,
                               "notes": "test release", "date": "2026-12-01T10:00:00Z"}).encode()
        with open(self.path("latest.json"), "wb") as f:
            f.write(manifest)
        sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", KEY, "-in", self.path("latest.json")],
                             check=True, capture_output=True).stdout
        if manifest_edit:
            manifest = manifest_edit(manifest)
        self.folder.files.update({"latest.json": manifest, "latest.json.sig": base64.b64encode(sig) + b"\n",
                                  FILE: data})
        return sha

    def start_server(self) -> ServerProcess:
        # A sanitized build holds freed blocks in quarantine (256 MiB by
        # default), which would count as memory the download kept.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=4"]))
        env = dict(os.environ, SSL_CERT_FILE=self.cert, ASAN_OPTIONS=asan)
        return ServerProcess(self, [self.exe, self.path("velmlive.yml")], env=env)

    def leftovers(self) -> list[str]:
        return sorted(n for n in os.listdir(self.path("bin")) if n not in ("velmlive", "velmlive-crash.log"))

    def test_download_is_verified_streamed_and_kept_over_a_restart(self) -> None:
        data = bytes(range(256)) * (300 * 4096 + 7)  # 300 MiB and a bit
        sha = self.publish(data)
        srv = self.start_server()
        srv.wait_line("[update] downloading VELM Live 9.0.0")
        before = rss_kib(srv.pid)
        peak = [before]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], rss_kib(srv.pid))
                done.wait(0.05)

        sampler = threading.Thread(target=sample)
        sampler.start()
        srv.wait_line("[update] VELM Live 9.0.0 is ready: restart to update", timeout=600)
        done.set()
        sampler.join()
        self.assertLess(peak[0] - before, 64 * 1024, "the download grew the server's memory")

        new = self.exe + ".new"
        h = hashlib.sha256()
        with open(new, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
        self.assertEqual(h.hexdigest(), sha)
        self.assertTrue(os.stat(new).st_mode & stat.S_IXUSR)
        self.assertEqual(self.leftovers(), ["velmlive.new"])
        self.assertEqual(srv.stop(), 0)

        # A restart checks again, finds the same verified file and keeps it:
        # it hashes the file (the process opens and closes it) and fetches
        # nothing more.
        srv = self.start_server()
        self.folder.wait_count("latest.json.sig", 2)
        wait_file_read(srv.pid, new)
        self.assertEqual(self.folder.count(FILE), 1)
        self.assertEqual(srv.stop(), 0)
        self.assertNotIn("downloading", srv.text())
        self.assertEqual(self.leftovers(), ["velmlive.new"])

    def test_damaged_file_is_deleted(self) -> None:
        data = os.urandom(1 << 20)
        self.publish(data)
        self.folder.files[FILE] = data[:1000] + bytes([data[1000] ^ 1]) + data[1001:]
        srv = self.start_server()
        srv.wait_line("[update] update check failed (retrying later, the app works normally): "
                      "the download is damaged (wrong SHA-256)")
        self.assertEqual(self.leftovers(), [])
        self.assertEqual(srv.stop(), 0)

    def test_unsigned_manifest_is_refused(self) -> None:
        self.publish(os.urandom(1024), manifest_edit=lambda m: m.replace(b"test release", b"evil release"))
        srv = self.start_server()
        srv.wait_line("[update] update check failed (retrying later, the app works normally): "
                      "the update is not signed by the publisher of VELM Live")
        self.assertEqual(self.folder.count(FILE), 0)
        self.assertEqual(self.leftovers(), [])
        self.assertEqual(srv.stop(), 0)

    def test_update_server_dying_mid_download_leaves_no_part_file(self) -> None:
        self.publish(os.urandom(8 << 20))
        self.folder.die_after = 3 << 20
        srv = self.start_server()
        srv.wait_line("[update] update check failed (retrying later, the app works normally): ")
        self.assertEqual(self.folder.count(FILE), 1)
        self.assertEqual(self.leftovers(), [])
        self.assertEqual(srv.stop(), 0)

    def test_command_line_has_no_update_channel(self) -> None:
        for flag in ("--check-version", "--upgrade"):
            out = subprocess.run([self.exe, flag], capture_output=True, timeout=60)
            self.assertEqual(out.returncode, 1, flag)
            self.assertEqual(out.stdout.decode(), "ERR: no update channel is configured for this build of "
                                                  "VELM Live; rebuild it from source to upgrade\n")


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wait_file_read(pid: int, path: str, timeout: float = 120) -> None:
    """Waits until the process has opened the file and closed it again."""
    def is_open() -> bool:
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except FileNotFoundError:
            return False
        for fd in fds:
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") == path:
                    return True
            except OSError:
                pass
        return False

    deadline = time.monotonic() + timeout
    seen = False
    while time.monotonic() < deadline:
        if is_open():
            seen = True
        elif seen:
            return
        time.sleep(0.002)
    raise AssertionError(f"the server did not read {path}")
