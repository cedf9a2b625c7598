"""The status, kick and recordings endpoints of the program's control API,
started from its YAML file: ffmpeg over RTSP and RTMP and srt-live-transmit
over SRT read a path that ffmpeg publishes; each reader is listed (with the
secret values of its query hidden), found by its id in every form, and
kicked, which ends it. Recordings are files laid out as the record store
names them; one is deleted by its start written in another zone offset, and
names or patterns that lead outside the record folder remove nothing."""

import datetime
import json
import os
import subprocess
import time

from harness import QUIET_CONF, E2ETestCase, ServerProcess, free_port, program, require

T0 = 1_700_000_000  # seconds


class ControlAPIStatusTest(E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        require("curl", "ffmpeg", "srt-live-transmit", "openssl")
        self.src = self.path("src.flv")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i",
                    "sine=sample_rate=44100", "-t", "20", "-c:v", "libx264", "-bf", "0", "-g", "25", "-c:a", "aac",
                    "-ac", "2", "-f", "flv", self.src)
        self.run_cmd(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.path("server.key"),
                      "-out", self.path("server.crt"), "-days", "2", "-subj", "/CN=localhost"])

    def serve(self, extra: str) -> None:
        self.api = free_port()
        # The settings given here replace those of the quiet configuration.
        given = {line.split(":")[0] for line in extra.splitlines() if line and not line.startswith(" ")}
        conf = "".join(line + "\n" for line in QUIET_CONF.splitlines() if line.split(":")[0] not in given)
        conf = conf.replace("api: no", f"api: yes\napiAddress: 127.0.0.1:{self.api}")
        conf += f"""\
authInternalUsers:
- user: any
  ips: []
  permissions:
  - action: publish
  - action: read
  - action: api
{extra}"""
        with open(self.path("velmlive.yml"), "w") as f:
            f.write(conf)
        self.srv = ServerProcess(self, [program(), self.path("velmlive.yml")])
        self.srv.wait_line(f"[API] started with listener on 127.0.0.1:{self.api} (TCP/HTTP)")

    def stop_server(self) -> None:
        self.assertEqual(self.srv.stop(), 0, self.srv.text()[-3000:])

    def call(self, method: str, url: str) -> tuple[int, str]:
        res = subprocess.run(["curl", "-s", "-X", method, "-w", "\n%{http_code}", "--max-time", "30",
                              f"http://127.0.0.1:{self.api}/v3{url}"], capture_output=True, check=False)
        body, _, code = res.stdout.decode(errors="replace").rpartition("\n")
        return int(code), body

    def get(self, url: str) -> dict:
        status, body = self.call("GET", url)
        self.assertEqual(status, 200, f"{url}: {body}")
        return json.loads(body)

    def wait_for(self, what, timeout: float = 30):
        """Polls the API until `what` gives a true value."""
        deadline = time.monotonic() + timeout
        while True:
            got = what()
            if got:
                return got
            if time.monotonic() > deadline:
                self.fail("condition not met; log:\n" + self.srv.text()[-3000:])
            time.sleep(0.2)

    def test_readers_listed_found_and_kicked(self) -> None:
        rtsp, rtsps, rtmp, srt = free_port(), free_port(), free_port(), free_port("udp")
        self.serve(f"""\
rtsp: yes
rtspAddress: 127.0.0.1:{rtsp}
rtspsAddress: 127.0.0.1:{rtsps}
rtspEncryption: optional
rtspServerCert: {self.path("server.crt")}
rtspServerKey: {self.path("server.key")}
rtspTransports: [tcp]
rtmp: yes
rtmpAddress: 127.0.0.1:{rtmp}
srt: yes
srtAddress: 127.0.0.1:{srt}
paths:
  cam:
""")
        self.start(["ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", self.src, "-c", "copy",
                    "-f", "rtsp", "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{rtsp}/cam"])
        self.wait_for(lambda: self.get("/paths/get/cam")["ready"])

        readers = {
            "rtsp": (["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i",
                      f"rtsp://127.0.0.1:{rtsp}/cam?token=rtspsecret&x=1", "-f", "null", "-"],
                     "/rtspsessions", "/rtsp/sessions", "rtspSession"),
            "rtmp": (["ffmpeg", "-nostdin", "-v", "error", "-i", f"rtmp://127.0.0.1:{rtmp}/cam?key=rtmpsecret",
                      "-f", "null", "-"], "/rtmpconns", "/rtmp/conns", "rtmpConn"),
            "srt": (["srt-live-transmit", "-q", "-a:no", f"srt://127.0.0.1:{srt}?streamid=read:cam&pass=srtsecret",
                     "file://con"], "/srtconns", "/srt/conns", "srtConn"),
        }
        for name, (cmd, joined, first, reader_type) in readers.items():
            with self.subTest(name):
                proc = self.start(["sh", "-c", 'exec "$@" > /dev/null 2>&1', "sh", *cmd])
                items = self.wait_for(lambda: [i for i in self.get(joined + "/list")["items"]
                                               if i["state"] == "read"])
                item = items[0]
                sid = item["id"]
                self.assertEqual(item["path"], "cam")
                text = json.dumps(self.get(first + "/list"))
                self.assertNotIn("secret", text)
                if name != "srt" or item["query"]:
                    self.assertIn("<redacted>", item["query"])
                if name == "srt":
                    self.assertIn("packetsReceived", item)
                    self.assertIn("msRTT", item)
                path = self.get("/paths/get/cam")
                self.assertIn({"type": reader_type, "id": sid}, path["readers"])

                digits = sid.replace("-", "")
                for form in (sid, digits, "urn:uuid:" + sid, "URN:UUID:" + sid.upper()):
                    self.assertEqual(self.get(f"{joined}/get/{form}")["id"], sid, form)
                status, body = self.call("GET", f"{joined}/get/{sid[:-1]}")
                self.assertEqual((status, json.loads(body)["error"]), (400, "invalid UUID length: 35"))
                if name == "rtsp":
                    for url in (f"/rtsps/sessions/get/{sid}", f"/rtspssessions/get/{sid}"):
                        status, body = self.call("GET", url)
                        self.assertEqual((status, json.loads(body)["error"]), (404, "session not found"))

                status, body = self.call("POST", f"{first}/kick/{sid}")
                self.assertEqual((status, body), (200, '{"status":"ok"}'))
                proc.wait(timeout=60)
                status, body = self.call("POST", f"{joined}/kick/{sid}")
                self.assertEqual(status, 404, body)
        self.assertEqual(self.get("/rtspsessions/list")["itemCount"], 1)  # the publisher
        self.stop_server()

    def test_hls_muxers_and_sessions(self) -> None:
        rtsp, hls = free_port(), free_port()
        self.serve(f"""\
rtsp: yes
rtspAddress: 127.0.0.1:{rtsp}
rtspTransports: [tcp]
hls: yes
hlsAddress: 127.0.0.1:{hls}
paths:
  cam:
""")
        self.start(["ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", self.src, "-c", "copy",
                    "-f", "rtsp", "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{rtsp}/cam"])
        self.wait_for(lambda: self.get("/paths/get/cam")["ready"])

        # A viewer: the main playlist, after the cookie check, opens its session.
        base, jar = f"http://127.0.0.1:{hls}/cam", self.path("cookies")

        def viewer(url: str) -> tuple[int, str]:
            res = subprocess.run(["curl", "-s", "-L", "-c", jar, "-b", jar, "--max-time", "60", "-w",
                                  "\n%{http_code}", url], capture_output=True, check=False)
            body, _, code = res.stdout.decode(errors="replace").rpartition("\n")
            return int(code), body

        status, main = viewer(base + "/index.m3u8")
        self.assertEqual(status, 200, main)
        stream = next(line for line in main.splitlines() if line and not line.startswith("#"))
        self.assertEqual(viewer(f"{base}/{stream}")[0], 200)

        muxers = self.get("/hls/muxers/list")["items"]
        self.assertEqual([m["path"] for m in muxers], ["cam"])
        self.assertEqual(self.get("/hls/muxers/get/cam")["path"], "cam")
        sessions = self.get("/hls/sessions/list")["items"]
        self.assertEqual([s["path"] for s in sessions], ["cam"])
        sid = sessions[0]["id"]
        self.assertEqual(self.get(f"/hls/sessions/get/{sid}")["id"], sid)

        status, body = self.call("POST", f"/hls/sessions/kick/{sid}")
        self.assertEqual((status, body), (200, '{"status":"ok"}'))
        # The viewer's session has ended: its next request finds none.
        status, body = viewer(f"{base}/{stream}")
        self.assertEqual((status, json.loads(body)), (401, {"status": "error", "error": "session not found"}))
        self.assertEqual(self.get("/hls/sessions/list")["items"], [])
        status, body = self.call("POST", f"/hls/sessions/kick/{sid}")
        self.assertEqual(status, 404, body)
        self.stop_server()

    def test_families_of_servers_that_are_off(self) -> None:
        self.serve("paths:\n  cam:\n")
        for url in ("/rtsp/conns/list", "/rtspconns/list", "/rtsps/sessions/list", "/rtspssessions/list",
                    "/rtmp/conns/list", "/srtconns/list"):
            self.assertEqual(self.call("GET", url), (404, "404 page not found"), url)
        self.assertEqual(self.get("/paths/list")["itemCount"], 1)
        status, body = self.call("GET", "/paths/static-sources/get/cam")
        self.assertEqual((status, json.loads(body)["error"]), (404, "path has no static source"))
        self.stop_server()

    def test_recordings(self) -> None:
        rec = self.path("rec")
        pattern = f"{rec}/%path/%Y-%m-%d_%H-%M-%S-%f"
        self.serve(f"""\
paths:
  cam:
    recordPath: {pattern}
  escape:
    recordPath: {rec}/%path/../../../outside/%Y-%m-%d_%H-%M-%S-%f
  ~^live/.+$:
    recordPath: {pattern}
""")

        # Files named as the record store names them, in the server's zone.
        def place(name: str, secs: int) -> str:
            t = datetime.datetime.fromtimestamp(secs).astimezone()
            f = os.path.join(rec, name, t.strftime("%Y-%m-%d_%H-%M-%S-%f") + ".mp4")
            os.makedirs(os.path.dirname(f), exist_ok=True)
            with open(f, "wb") as out:
                out.write(b"x")
            return f

        first = place("cam", T0)
        second = place("cam", T0 + 60)
        place("live/a", T0)
        outside = os.path.join(self.tmp, "outside")
        os.makedirs(outside)

        listed = self.get("/recordings/list")
        self.assertEqual(listed["itemCount"], 2)
        self.assertEqual([i["name"] for i in listed["items"]], ["cam", "live/a"])
        self.assertEqual(len(listed["items"][0]["segments"]), 2)
        self.assertEqual(len(self.get("/recordings/get/live/a")["segments"]), 1)

        start = self.get("/recordings/get/cam")["segments"][0]["start"]
        instant = datetime.datetime.fromisoformat(start.replace("Z", "+00:00"))
        self.assertEqual(instant.timestamp(), T0)
        other = instant.astimezone(datetime.timezone(datetime.timedelta(hours=-3, minutes=-30))).isoformat()
        query = f"path=cam&start={other.replace('+', '%2B')}"
        self.assertEqual(self.call("DELETE", f"/recordings/segments/delete?{query}"), (200, '{"status":"ok"}'))
        self.assertFalse(os.path.exists(first))
        self.assertTrue(os.path.exists(second))
        status, body = self.call("DELETE", f"/recordings/deletesegment?{query}")
        self.assertEqual(status, 400)
        self.assertIn("no such file or directory", json.loads(body)["error"])

        for query, message in (
            ("path=../x&start=2023-11-14T22:14:20Z", "invalid path name: can't contain dot path segments (../x)"),
            ("path=escape&start=2023-11-14T22:14:20Z", "path escapes base directory"),
            ("path=cam&start=soon", None),
        ):
            with self.subTest(query):
                status, body = self.call("DELETE", f"/recordings/segments/delete?{query}")
                self.assertEqual(status, 400, body)
                if message:
                    self.assertEqual(json.loads(body)["error"], message)
                else:
                    self.assertTrue(json.loads(body)["error"].startswith("invalid 'start' parameter: "))
        self.assertTrue(os.path.exists(second))
        self.assertEqual(len(self.get("/recordings/get/cam")["segments"]), 1)
        self.stop_server()


if __name__ == "__main__":
    import unittest

    unittest.main()
