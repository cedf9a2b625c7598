"""The player grid of the dashboard with the program started from its YAML
file under a virtual X server (one 1920x1080 screen) and a PATH that holds
ffplay and no VLC: four ffmpeg publishers, four tiles of 960x540 whose
players carry their rectangles and titles and whose windows sit at those
rectangles; the same request keeps the players, a changed name restarts only
its tile and waits for the path to come online; a killed player comes back;
closing ends every player, and so does a SIGKILL of the server. Bad requests
get their messages."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from harness import (NetnsPairTestCase, ServerProcess, cmdline, descendants, free_port, program, require, server_child,
                     write_atomically)
from test_dashboard import DashboardCase, remote_client, shots_dir
from test_levels_player import state_of


def alive(pid: int) -> bool:
    return state_of(pid) not in ("Z", "X", "")


# Anyone may publish and read (the players read without credentials).
ANYONE = ("authInternalUsers:\n- user: any\n  permissions:\n  - action: publish\n  - action: read\n"
          "  - action: api\n")


class PlayerGridCase(DashboardCase):
    wait_interval = 0.1

    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "ffplay", "Xvfb", "xwininfo")
        self.rtsp = 0
        # A virtual X server on a display number of its own choice, printed
        # once it takes connections.
        xvfb = self.start(["Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"],
                          stderr=subprocess.DEVNULL)
        self.display = ":" + xvfb.stdout.readline().decode().strip()
        self.assertNotEqual(self.display, ":")
        # ffplay, and no VLC, on the server's PATH.
        self.bin = self.path("bin")
        os.makedirs(self.bin)
        os.symlink(subprocess.run(["sh", "-c", "command -v ffplay"], capture_output=True, check=True)
                   .stdout.decode().strip(), os.path.join(self.bin, "ffplay"))

    def serve_grid(self, extra: str, path_dirs: str | None = None) -> ServerProcess:
        write_atomically(self.path("velmlive.yml"), self.conf_text(extra + "paths:\n  all_others:\n"))
        env = dict(os.environ, DISPLAY=self.display, PATH=path_dirs if path_dirs is not None else self.bin,
                   SDL_AUDIODRIVER="dummy")
        self.srv = ServerProcess(self, [program(), self.path("velmlive.yml")], env=env)
        self.srv.wait_line("[dashboard] listener opened on")
        return self.srv

    def grid(self, method: str, body: dict | None = None):
        args = [] if body is None else ["-H", "Content-Type: application/json", "--data-binary", json.dumps(body)]
        return self.curl(method, "/api/playergrid", *args, origin=method != "GET")

    def waited_state(self) -> str:
        return f"{getattr(self, 'last_window', '')}\n{self.players()}\n{super().waited_state()}"

    def players(self) -> dict[int, list[str]]:
        """The running ffplay processes below the server, by pid."""
        out = {}
        for pid in descendants(self.srv.proc.pid):
            args = cmdline(pid)
            if args and os.path.basename(args[0]) == "ffplay" and alive(pid):
                out[pid] = args
        return out

    def by_title(self) -> dict[str, int]:
        out = {}
        for pid, args in self.players().items():
            out[args[args.index("-window_title") + 1]] = pid
        return out


class PlayerGridTest(PlayerGridCase):
    def rtsp_conf(self) -> str:
        self.rtsp = free_port()
        return f"rtsp: yes\nrtspAddress: 127.0.0.1:{self.rtsp}\nrtspTransports: [tcp]\n" + ANYONE

    def publish(self, path: str):
        return self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                           "testsrc=size=160x120:rate=10", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset",
                           "ultrafast", "-g", "10", "-f", "rtsp", "-rtsp_transport", "tcp",
                           f"rtsp://127.0.0.1:{self.rtsp}/{path}"])

    def online(self, name: str) -> bool:
        items = self.curl("GET", "/api/paths", origin=False).json()["items"]
        return any(p["name"] == name and p["online"] for p in items)

    def window_at(self, title: str, rect: tuple[int, int, int, int]) -> bool:
        out = subprocess.run(["xwininfo", "-name", title], capture_output=True, check=False,
                             env=dict(os.environ, DISPLAY=self.display)).stdout.decode()
        got = [int(v) for v in re.findall(r"(?:Absolute upper-left [XY]|Width|Height):\s+(-?\d+)", out)]
        self.last_window = out
        return tuple(got) == rect

    def window_placed(self, name: str, rect: tuple[int, int, int, int]) -> None:
        """Waits until the player of `name` shows its window at `rect`. On a
        busy machine ffplay now and then reads its stream without ever
        opening its window: such a player is killed once, and the tile
        starts a new one."""
        title = f"VELM Live - {name}"
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.window_at(title, rect):
                return
            time.sleep(0.1)
        stuck = self.by_title().get(title)
        if stuck is not None:
            os.kill(stuck, signal.SIGKILL)
        self.wait_for(f"the window of {name} at its tile", lambda: self.window_at(title, rect))

    def test_four_tiles(self) -> None:
        self.serve_grid(self.rtsp_conf())
        r = self.grid("GET")
        self.assertEqual((r.status, r.json()), (200, {"player": "ffplay", "open": 0, "screens": [
            {"x": 0, "y": 0, "w": 1920, "h": 1080, "primary": True}]}))

        # Bad requests, in the order of the checks.
        for tiles, status, message in [
            (["a", "b", "c"], 400, "the layout must have 1, 4 or 9 tiles"),
            (["a/../b", "", "", ""], 400, "invalid path name: "),
            (["", "", "", ""], 400, "choose the streams of the tiles first"),
        ]:
            r = self.grid("POST", {"tiles": tiles, "screen": 0})
            self.assertEqual(r.status, status, r.body)
            self.assertTrue(r.json()["error"].startswith(message), r.body)

        names = ["cam1", "cam2", "cam3", "cam4"]
        for n in names:
            self.publish(n)
        for n in names:
            self.wait_for(f"{n} online", lambda n=n: self.online(n))

        rects = {"cam1": (0, 0, 960, 540), "cam2": (960, 0, 960, 540), "cam3": (0, 540, 960, 540),
                 "cam4": (960, 540, 960, 540)}
        r = self.grid("POST", {"tiles": names, "screen": 7})  # beyond the list: the first screen
        self.assertEqual((r.status, r.json()), (200, {"player": "ffplay", "open": 4}), r.body)
        self.srv.wait_line("multiviewer opened in ffplay on screen 1")
        first = self.wait_for("four players", lambda: (lambda t: t if len(t) == 4 else None)(self.by_title()))
        for pid, args in self.players().items():
            name = args[args.index("-window_title") + 1].removeprefix("VELM Live - ")
            x, y, w, h = rects[name]
            self.assertEqual(args[1:], ["-fflags", "nobuffer", "-flags", "low_delay", "-framedrop", "-an",
                                        "-noborder", "-autoexit", "-left", str(x), "-top", str(y), "-x", str(w),
                                        "-y", str(h), "-window_title", f"VELM Live - {name}", "-rtsp_transport",
                                        "tcp", f"rtsp://127.0.0.1:{self.rtsp}/{name}"])
        for n in names:
            self.window_placed(n, rects[n])
        first = self.by_title()  # a stuck player may have been replaced
        self.assertEqual(len(first), 4)

        # A picture of the wall, beside the page's screenshots.
        wall = os.path.join(shots_dir(self), "playergrid_wall.png")
        self.run_cmd(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size",
                      "1920x1080", "-i", self.display, "-frames:v", "1", wall])
        self.assertGreater(os.path.getsize(wall), 0)

        # The same grid again keeps every player.
        r = self.grid("POST", {"tiles": names, "screen": 0})
        self.assertEqual((r.status, r.json()), (200, {"player": "ffplay", "open": 4}))
        self.assertEqual(self.grid("GET").json()["open"], 4)
        self.assertEqual(self.by_title(), first)

        # One changed name restarts only that tile; its path is offline at
        # first, and its player starts once a publisher brings it.
        changed = ["cam1", "cam2", "cam3", "cam5"]
        r = self.grid("POST", {"tiles": changed, "screen": 0})
        self.assertEqual(r.status, 200, r.body)
        self.wait_for("the end of cam4's player", lambda: not alive(first["VELM Live - cam4"]))
        kept = {t: p for t, p in first.items() if t != "VELM Live - cam4"}
        self.assertEqual(self.by_title(), kept)
        self.publish("cam5")
        self.wait_for("cam5 online", lambda: self.online("cam5"))
        online_at = time.monotonic()
        self.wait_for("cam5's player", lambda: "VELM Live - cam5" in self.by_title(), timeout=30)
        self.assertLess(time.monotonic() - online_at, 10)  # a tile retries every 3 s
        for t, p in kept.items():
            self.assertEqual(self.by_title()[t], p)

        # A killed player comes back.
        os.kill(kept["VELM Live - cam2"], signal.SIGKILL)
        self.wait_for("cam2's new player",
                      lambda: self.by_title().get("VELM Live - cam2", kept["VELM Live - cam2"]) !=
                      kept["VELM Live - cam2"])

        # Closing ends every player.
        r = self.grid("DELETE")
        self.assertEqual((r.status, r.json()), (200, {"open": 0}))
        self.srv.wait_line("multiviewer closed in the external player")
        self.wait_for("no players", lambda: not self.players())

        # The multiviewer page opens and closes a 4-tile grid.
        facts = self.browser("multiview", tiles=names)["facts"]
        self.assertEqual(facts["screens"], ["Screen 1: 1920×1080 at 0,0 (primary)"])
        self.assertEqual(facts["opened"], "4 windows open in ffplay")
        self.wait_for("no players", lambda: not self.players())

        # A SIGKILL of the server leaves no player behind.
        r = self.grid("POST", {"tiles": ["cam1", "", "", ""], "screen": 0})
        self.assertEqual((r.status, r.json()), (200, {"player": "ffplay", "open": 1}))
        pids = self.wait_for("a player", self.players)
        os.kill(server_child(self.srv.proc), signal.SIGKILL)
        self.wait_for("the players' end", lambda: not any(alive(p) for p in pids))

    def test_no_player(self) -> None:
        empty = self.path("empty")
        os.makedirs(empty)
        self.serve_grid(self.rtsp_conf(), path_dirs=empty)
        self.assertEqual(self.grid("GET").json()["player"], "")
        r = self.grid("POST", {"tiles": ["cam1"], "screen": 0})
        self.assertEqual((r.status, r.json()), (400, {"error": "no external player found: install VLC or FFmpeg"}))


class PlayerGridVLCTest(PlayerGridCase):
    """VLC first, when it is on the PATH: its arguments, and its video window,
    which VLC sizes and places itself, moved onto its tile. Debian's VLC has
    no RTSP client and refuses to run as root, so the grid reads over RTMP and
    the `vlc` on the server's PATH runs the real one as nobody."""

    def test_vlc_window_reaches_its_tile(self) -> None:
        require("vlc", "setpriv")
        rtmp = free_port()
        home = tempfile.mkdtemp(prefix="velm_vlc_home_")  # outside the test's private folder
        self.addCleanup(shutil.rmtree, home, True)
        os.chmod(home, 0o777)
        vlc_bin = self.path("vlc_bin")
        os.makedirs(vlc_bin)
        write_atomically(os.path.join(vlc_bin, "vlc"), "#!/bin/sh\n"
                         f"exec /usr/bin/env HOME={home} /usr/bin/setpriv --reuid=nobody --regid=nogroup "
                         "--clear-groups /usr/bin/vlc \"$@\"\n")
        os.chmod(os.path.join(vlc_bin, "vlc"), 0o755)
        self.serve_grid(f"rtmp: yes\nrtmpAddress: 127.0.0.1:{rtmp}\n" + ANYONE, path_dirs=vlc_bin)
        self.assertEqual(self.grid("GET").json()["player"], "VLC")

        self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                    "testsrc=size=160x120:rate=10", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast",
                    "-g", "10", "-f", "flv", f"rtmp://127.0.0.1:{rtmp}/cam1"])
        r = self.grid("POST", {"tiles": ["", "", "", "cam1"], "screen": 0})
        self.assertEqual((r.status, r.json()), (200, {"player": "VLC", "open": 1}), r.body)

        def vlc() -> list[str] | None:
            found = [cmdline(p) for p in descendants(self.srv.proc.pid) if alive(p)]
            return next((a for a in found if a and os.path.basename(a[0]) == "vlc"), None)

        args = self.wait_for("a VLC player", vlc)
        self.assertEqual(args[1:], ["-I", "dummy", "--ignore-config", "--no-one-instance", "--play-and-exit",
                                    "--no-video-deco", "--no-video-title-show", "--no-audio",
                                    "--network-caching=300", "--video-x=960", "--video-y=540",
                                    "--video-title=VELM Live - cam1", f"rtmp://127.0.0.1:{rtmp}/cam1"])

        # VLC opens its window at the picture's size; the grid moves it.
        def window() -> tuple[int, ...] | None:
            out = subprocess.run(["xwininfo", "-name", "VELM Live - cam1"], capture_output=True, check=False,
                                 env=dict(os.environ, DISPLAY=self.display)).stdout.decode()
            self.last_window = out
            got = tuple(int(v) for v in re.findall(r"(?:Absolute upper-left [XY]|Width|Height):\s+(-?\d+)", out))
            return got if got == (960, 540, 960, 540) else None

        self.wait_for("VLC's window on its tile", window)

        r = self.grid("DELETE")
        self.assertEqual((r.status, r.json()), (200, {"open": 0}))
        self.wait_for("the end of VLC", lambda: vlc() is None)


class PlayerGridServersOffTest(PlayerGridCase):
    def test_servers_off(self) -> None:
        self.serve_grid("")
        r = self.grid("POST", {"tiles": ["cam1"], "screen": 0})
        self.assertEqual((r.status, r.json()), (400, {
            "error": "the RTSP, SRT and RTMP servers are off: the RTSP server is off"}))


class PlayerGridNetnsTest(NetnsPairTestCase):
    """A logged-in client in another network namespace may use none of the
    grid's routes."""

    def test_other_computer_is_refused(self) -> None:
        curl, base = remote_client(self, rtsp=True)
        refused = {"error": "external players can be opened only from this computer"}
        for args in (["-X", "GET"], ["-X", "POST", "--data-binary", '{"tiles":["cam"],"screen":0}'],
                     ["-X", "DELETE"]):
            r = curl(*args, f"{base}/api/playergrid")
            self.assertEqual((r.status, r.json()), (403, refused), args)
