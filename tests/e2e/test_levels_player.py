"""Level meters and the external player of the dashboard, with the program
started from its YAML file. ffmpeg publishes a 440 Hz sine (Opus, stereo)
over RTSP: /api/levels shows about -21 dBFS RMS on both channels and
Chromium's live paths page draws two meters; an H.264-only path gets no meter
and no ffmpeg child; a killed meter is replaced and its levels come back. A
feed silent for its first 35 s raises one silence warning, then one "sound
again". With RTSP for encrypted connections only, or a missing ffmpeg, no
meter starts. Fake players first on the server's PATH receive the player's
arguments; the server reaps them and leaves them running when it exits; a
client in another network namespace is refused."""

import json
import os
import shutil
import signal
import stat
import subprocess
import time

from harness import NetnsPairTestCase, ServerProcess, descendants, free_port, program, require, write_atomically
from test_dashboard import DashboardCase, remote_client

METER_AGENT = "VELM Live-meter"


def meter_processes(server: int) -> dict[int, list[str]]:
    """The level meters' ffmpeg processes below the server, by pid, with
    their arguments."""
    out = {}
    for pid in descendants(server):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
        except OSError:
            continue
        if METER_AGENT in args and state_of(pid) not in ("Z", ""):
            out[pid] = args
    return out


def state_of(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return ""


class LevelsCase(DashboardCase):
    wait_timeout = 90

    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg")
        self.rtsp = free_port()

    def settings(self, extra: str = "") -> str:
        given = {line.split(":")[0] for line in extra.splitlines() if line and not line.startswith(" ")}
        base = (f"rtsp: yes\nrtspAddress: 127.0.0.1:{self.rtsp}\nrtspTransports: [tcp]\n"
                "authInternalUsers:\n- user: any\n  permissions:\n  - action: publish\n  - action: read\n"
                "  - action: api\n")
        base = "".join(line + "\n" for line in base.splitlines()
                       if line.startswith(" ") or line.startswith("-") or line.split(":")[0] not in given)
        return base + extra + "paths:\n  all_others:\n"

    def serve_with(self, extra: str = "", env: dict | None = None) -> ServerProcess:
        write_atomically(self.path("velmlive.yml"), self.conf_text(self.settings(extra)))
        self.srv = ServerProcess(self, [program(), self.path("velmlive.yml")], env=env)
        self.srv.wait_line("[dashboard] listener opened on")
        return self.srv

    def publish(self, path: str, *source: str, codec: tuple[str, ...] = ("-c:a", "libopus")):
        return self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", *source, *codec,
                           "-f", "rtsp", "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{self.rtsp}/{path}"])

    def sine(self, path: str):
        # A full-scale eighth (-18 dBFS peak, -21 dBFS RMS) on both channels:
        # the mono tone is copied, not mixed up at -3 dB as "-ac 2" does.
        return self.publish(path, "-f", "lavfi", "-i", "sine=f=440:sample_rate=48000", "-af",
                            "pan=stereo|c0=c0|c1=c0")

    def levels(self) -> dict:
        r = self.curl("GET", "/api/levels", origin=False)
        self.assertEqual(r.status, 200, r.body)
        return r.json()["levels"]

    def online(self, name: str) -> bool:
        items = self.curl("GET", "/api/paths", origin=False).json()["items"]
        return any(p["name"] == name and p["online"] for p in items)

    def events(self) -> list[dict]:
        return self.curl("GET", "/api/events?after=0", origin=False).json()["entries"]


class LevelsTest(LevelsCase):
    def test_sine_levels_meters_and_restart(self) -> None:
        self.serve_with()
        self.sine("cam")
        self.publish("video", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-pix_fmt", "yuv420p",
                     codec=("-c:v", "libx264", "-preset", "ultrafast", "-g", "10"))

        seen = []

        def stereo():
            # The first frames of a stream (the decoder's start) may be
            # quieter: the tone's level, once it settles.
            cam = self.levels().get("cam")
            seen.append(cam)
            if not cam or len(cam["rms"]) != 2 or len(cam["peak"]) != 2:
                return None
            return cam if all(abs(v + 21) <= 1 for v in cam["rms"]) else None

        cam = self.wait_for("levels of cam at -21 dBFS RMS", stereo, timeout=60)
        self.assertEqual(sorted(cam), ["peak", "rms", "silentFor"], seen[-5:])
        for peak in cam["peak"]:
            self.assertAlmostEqual(peak, -18, delta=1, msg=cam)
        self.assertEqual(cam["silentFor"], 0)

        # Chromium's live paths page: two meters beside cam, none beside video.
        self.wait_for("video online", lambda: self.online("video"))
        facts = self.browser("levels", path="cam", channels=2, silent="video", shot="levels")["facts"]
        self.assertEqual(facts["meters"], 2, facts)

        # One meter, reading cam over RTSP with the meters' arguments; the
        # video path, online for a pass by now, has none.
        server = self.srv.proc.pid
        meters = self.wait_for("a meter", lambda: meter_processes(server))
        self.assertEqual(len(meters), 1, meters)
        (pid, args), = meters.items()
        self.assertIn(f"rtsp://127.0.0.1:{self.rtsp}/cam", args)
        self.assertEqual(args[args.index("-map") + 1], "0:a:0")

        # A killed meter is replaced; its levels come back.
        os.kill(pid, signal.SIGKILL)
        self.wait_for("cam to leave the levels", lambda: "cam" not in self.levels())
        new = self.wait_for("a new meter", lambda: [p for p in meter_processes(server) if p != pid])
        self.assertEqual(len(new), 1)
        self.wait_for("levels of cam again", stereo, timeout=60)
        self.assertEqual(list(meter_processes(server)), new)
        self.assertEqual(sorted(self.levels()), ["cam"])

    def test_silence_then_sound_again(self) -> None:
        self.serve_with()
        # Silent for 35 s, then a tone.
        self.publish("cam", "-f", "lavfi", "-i",
                     "aevalsrc=exprs='if(lt(t,35),0,0.125*sin(2*PI*440*t))':s=48000", "-ac", "2")
        silent = 'stream "cam" has no sound for 30 seconds'
        again = 'stream "cam" has sound again'

        def silent_for():
            cam = self.levels().get("cam")
            return cam if cam and cam["silentFor"] > 0 else None

        cam = self.wait_for("silence", silent_for)
        self.assertEqual(cam["rms"], [-120, -120])
        self.wait_for("the silence warning", lambda: any(e["message"] == silent for e in self.events()), 120)
        self.wait_for("sound again", lambda: any(e["message"] == again for e in self.events()), 120)
        cam = self.levels()["cam"]
        self.assertEqual(cam["silentFor"], 0)
        # One of each, with their levels.
        found = [(e["level"], e["message"]) for e in self.events() if "sound" in e["message"]]
        self.assertEqual(found, [("warn", silent), ("info", again)])

    def test_no_meter_without_plain_rtsp_or_ffmpeg(self) -> None:
        require("openssl")
        cert, key = self.path("server.crt"), self.path("server.key")
        self.run_cmd(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                      "/CN=localhost", "-keyout", key, "-out", cert])
        rtmp = free_port()
        # cam comes in over RTMP with sound; RTSP takes encrypted connections
        # only, then ffmpeg is missing.
        for extra in (f"rtspEncryption: strict\nrtspsAddress: 127.0.0.1:{free_port()}\nrtspServerKey: {key}\n"
                      f"rtspServerCert: {cert}\n",
                      "ndiFFmpegPath: /velm/no/such/ffmpeg\n"):
            with self.subTest(extra=extra.splitlines()[0]):
                srv = self.serve_with(f"rtmp: yes\nrtmpAddress: 127.0.0.1:{rtmp}\n{extra}")
                pub = self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi",
                                  "-i", "sine=f=440", "-c:a", "aac", "-f", "flv", f"rtmp://127.0.0.1:{rtmp}/cam"])
                try:
                    self.wait_for("cam online", lambda: self.online("cam"))
                    # Two passes of the meters' loop at least.
                    time.sleep(5)
                    self.assertEqual(meter_processes(srv.proc.pid), {})
                    self.assertEqual(self.levels(), {})
                    self.assertEqual(self.curl("GET", "/api/health", origin=False).status, 200)
                finally:
                    pub.kill()
                    pub.wait()
                    self.assertEqual(srv.stop(), 0)


FAKE_PLAYER = """#!/bin/sh
# Records its pid and its arguments, one per line (the arguments' file
# appears last, whole); waits for the gate when there is one.
out="{out}"
echo $$ > "$out.pid.tmp"
mv "$out.pid.tmp" "$out.pid"
: > "$out.tmp"
for a in "$@"; do printf '%s\\n' "$a" >> "$out.tmp"; done
mv "$out.tmp" "$out"
while [ -e "{gate}" ]; do sleep 0.05; done
"""


class PlayerTest(LevelsCase):
    def fake(self, name: str, hold: bool = False) -> str:
        d = self.path("bin")
        os.makedirs(d, exist_ok=True)
        out = self.path(f"{name}.args")
        gate = self.path(f"{name}.gate")
        if hold:
            open(gate, "w").close()
        p = os.path.join(d, name)
        with open(p, "w", encoding="utf-8") as f:
            f.write(FAKE_PLAYER.format(out=out, gate=gate))
        os.chmod(p, stat.S_IRWXU)
        return out

    def open_player(self, name: str, proto: str):
        return self.curl("POST", "/api/openplayer", "--data-binary", json.dumps({"name": name, "proto": proto}))

    def read_args(self, out: str) -> list[str]:
        self.wait_for(f"{out}", lambda: os.path.exists(out))
        with open(out, encoding="utf-8") as f:
            return f.read().splitlines()

    def test_fake_players_get_their_arguments(self) -> None:
        vlc = self.fake("vlc", hold=True)
        # The server's PATH holds the fake players and the two programs they
        # run, and no installed VLC or FFplay.
        tools = self.path("tools")
        os.makedirs(tools)
        for prog in ("mv", "sleep"):
            os.symlink(shutil.which(prog), os.path.join(tools, prog))
        env = dict(os.environ, PATH=self.path("bin") + ":" + tools, NORIX_CHILD="1")
        rtmp = free_port()
        self.serve_with(f"rtmp: yes\nrtmpAddress: 127.0.0.1:{rtmp}\n", env=env)

        r = self.open_player("cam", "rtsp")
        self.assertEqual((r.status, r.json()), (200, {"player": "VLC"}), r.body)
        self.assertEqual(self.read_args(vlc), ["--network-caching=300", "--rtsp-tcp",
                                               "--meta-title=VELM Live - cam (rtsp)",
                                               f"rtsp://127.0.0.1:{self.rtsp}/cam"])
        self.srv.wait_line(f"INF [dashboard] opened rtsp://127.0.0.1:{self.rtsp}/cam in VLC")
        player = int(open(vlc + ".pid", encoding="ascii").read())

        # Refusals.
        for body, status, error in (
                ({"name": "cam", "proto": "SRT"}, 400, "unsupported protocol"),
                ({"name": "cam", "proto": "srt"}, 400, "the SRT server is off"),
                ({"name": "a/../b", "proto": "rtsp"}, 400, "invalid path name: can't contain dot path segments"),
                ({"name": 5, "proto": "rtsp"}, 400, None)):
            r = self.curl("POST", "/api/openplayer", "--data-binary", json.dumps(body))
            self.assertEqual(r.status, status, r.body)
            if error:
                self.assertEqual(r.json(), {"error": error})

        # With only FFplay: its list; "-rtsp_transport tcp" only for RTSP.
        os.remove(os.path.join(self.path("bin"), "vlc"))
        ffplay = self.fake("ffplay")
        r = self.open_player("cam", "rtmp")
        self.assertEqual((r.status, r.json()), (200, {"player": "ffplay"}), r.body)
        self.assertEqual(self.read_args(ffplay), ["-fflags", "nobuffer", "-flags", "low_delay", "-framedrop",
                                                  "-window_title", "VELM Live - cam (rtmp)",
                                                  f"rtmp://127.0.0.1:{rtmp}/cam"])
        os.remove(ffplay)
        r = self.open_player("live/cam", "rtsp")
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(self.read_args(ffplay)[-4:], ["VELM Live - live/cam (rtsp)", "-rtsp_transport", "tcp",
                                                       f"rtsp://127.0.0.1:{self.rtsp}/live/cam"])

        # The players that ended were reaped: the server has no zombie child.
        server = self.srv.proc.pid
        self.wait_for("the ended players to be reaped", lambda: all(
            state_of(c) != "Z" for c in self.children_of(server)) or None)
        self.assertEqual([c for c in self.children_of(server) if state_of(c) == "Z"], [])
        # The player still running outlives the server.
        self.assertNotIn(state_of(player), ("Z", "X", ""))
        self.assertEqual(self.srv.stop(), 0)
        self.assertNotIn(state_of(player), ("Z", "X", ""))
        os.remove(vlc.replace(".args", ".gate"))

    def children_of(self, pid: int) -> list[int]:
        try:
            with open(f"/proc/{pid}/task/{pid}/children", encoding="ascii") as f:
                kids = [int(c) for c in f.read().split()]
        except OSError:
            return []
        # Every thread has its own list.
        for t in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{t}/children", encoding="ascii") as f:
                    kids += [int(c) for c in f.read().split()]
            except OSError:
                pass
        return sorted(set(kids))


class PlayerNetnsTest(NetnsPairTestCase):
    """A logged-in client in another network namespace may not open a player."""

    def test_other_computer_is_refused(self) -> None:
        curl, base = remote_client(self, rtsp=True)
        r = curl("--data-binary", '{"name":"cam","proto":"rtsp"}', f"{base}/api/openplayer")
        self.assertEqual((r.status, r.json()), (403, {"error": "external players can be opened only from this "
                                                               "computer"}))
