"""The close guard of the program started from its YAML file under a virtual X
server: the chromium wrapper shows a test page titled "VELM Live" (which
never answers the close bridge) in place of the dashboard, and xdotool
clicks. A click in the window's close box leaves the window and asks with
the program's own box (Keep running, Quit, Cancel); Cancel changes nothing,
Keep running closes the window and the server runs on, Quit ends it with 0.
A browser that is killed makes the program ask "The window of VELM Live is
closed…"; Reopen brings a new window."""

import ctypes
import ctypes.util
import http.server
import json
import os
import subprocess
import threading

from harness import ServerProcess, descendants, free_port, program, require, write_atomically
from test_app_window import AppWindowCase
from test_supervisor import WINDOW_ROW

# The wrapper notes its arguments and shows the test page in place of the
# address it is given.
WRAPPER = """#!/bin/sh
{{ echo run; for a; do echo "$a"; done; }} >> "{log}"
n=$#
for a; do
  case "$a" in --app=*) a="--app=file://{page}" ;; esac
  set -- "$@" "$a"
done
shift $n
exec /usr/bin/chromium --no-sandbox --disable-gpu --disable-quic --disable-background-networking \\
  --disable-component-update --disable-sync --password-store=basic \\
  --host-resolver-rules="MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1" "$@"
"""

PAGE = "<!doctype html><title>VELM Live</title><body style='background:#2a6'>test page</body>"

ASK_TRAY = ("Close VELM Live?\n\nKeep running: the window closes, VELM Live stays in the tray, feeds, recordings and "
            "NDI keep working.\nQuit: stop VELM Live completely.")
ASK_NO_TRAY = "Close VELM Live?\n\nFeeds, recordings and NDI stop."
GONE_TRAY = ("The window of VELM Live is closed.\n\nKeep running: VELM Live stays in the tray, feeds, recordings and "
             "NDI keep working.\nQuit: stop VELM Live completely.\nReopen: bring the window back.")

# The same page with a listener that reports each press and release of the
# first button, numbered in the order the page got them, to a loopback
# counter of the test's ("ready" once it listens).
COUNTING_PAGE = """<!doctype html><title>VELM Live</title>
<body style='background:#2a6;margin:0;height:100vh'>test page<script>
let n = 0;
for (const kind of ["mousedown", "mouseup"]) {{
  addEventListener(kind, e => {{
    if (e.button === 0) new Image().src = "http://127.0.0.1:{port}/" + kind + "?" + (++n);
  }});
}}
new Image().src = "http://127.0.0.1:{port}/ready?0";
</script></body>"""


class PageReports(http.server.BaseHTTPRequestHandler):
    """The loopback server that the counting page reports to: the server's
    `got` holds the events as (kind, number) pairs."""

    def do_GET(self) -> None:
        kind, _, n = self.path.lstrip("/").partition("?")
        if kind in ("ready", "mousedown", "mouseup") and n.isdigit():
            with self.server.lock:
                self.server.got.add((kind, int(n)))
        self.send_response(204)
        self.end_headers()

    def log_message(self, *_args) -> None:
        pass


ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


def grabbed(display: str, window: str) -> bool:
    """Whether a client holds a passive grab of button 1 on the window (the
    close guard, once it tracks the window): a grab of the same button by
    another client then fails with BadAccess."""
    x = ctypes.CDLL(ctypes.util.find_library("X11"))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XSetErrorHandler.restype = ctypes.c_void_p
    x.XSetErrorHandler.argtypes = [ERROR_HANDLER]
    x.XGrabButton.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int,
                              ctypes.c_uint, ctypes.c_int, ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong]
    x.XUngrabButton.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    failed = [False]

    def note(_dpy, _event) -> int:
        failed[0] = True
        return 0

    handler = ERROR_HANDLER(note)
    dpy = x.XOpenDisplay(display.encode())
    previous = x.XSetErrorHandler(handler)
    any_modifier, press_mask, grab_async = 1 << 15, 1 << 2, 1
    w = int(window)
    x.XGrabButton(dpy, 1, any_modifier, w, 0, press_mask, grab_async, grab_async, 0, 0)
    x.XSync(dpy, 0)
    x.XUngrabButton(dpy, 1, any_modifier, w)
    x.XSync(dpy, 0)
    x.XCloseDisplay(dpy)
    x.XSetErrorHandler(ctypes.cast(previous, ERROR_HANDLER))
    return failed[0]


class CloseGuardTest(AppWindowCase):
    def setUp(self) -> None:
        super().setUp()
        require("xmessage", "xwininfo")
        page = self.path("page.html")
        with open(page, "w") as f:
            f.write(PAGE)
        with open(os.path.join(self.bin, "chromium"), "w") as f:
            f.write(WRAPPER.format(log=self.log, page=page))

    def boxes(self, srv: ServerProcess) -> list[tuple[int, list[str]]]:
        """The program's boxes open now: xmessage's pid and arguments."""
        out = []
        for pid in descendants(srv.proc.pid):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    argv = [a.decode() for a in f.read().split(b"\0")[:-1]]
            except OSError:
                continue
            if argv and os.path.basename(argv[0]) == "xmessage":
                out.append((pid, argv))
        return out

    def box(self, srv: ServerProcess) -> tuple[str, str, str]:
        """Waits for the one box; its window, text and buttons argument."""
        found = self.wait_for("box", lambda: self.boxes(srv))
        self.assertEqual(len(found), 1)
        argv = found[0][1]
        window = self.wait_for("box window", lambda: self.x("xdotool", "search", "--class", "Xmessage").split())
        return window[0], argv[-1], argv[argv.index("-buttons") + 1]

    def guarded(self, window: str) -> str:
        """Waits until the guard holds its grabs on the window."""
        self.wait_for("the guard's grab", lambda: grabbed(self.display, window))
        return window

    def press(self, window: str, index: int, count: int) -> None:
        """Clicks button number `index` (from 0) of a box of `count`, raised
        above the app window first."""
        self.x("xdotool", "windowraise", window)
        rows = [(int(ay), int(ax), wid) for wid, _w, _h, ax, ay in
                WINDOW_ROW.findall(self.x("xwininfo", "-tree", "-id", window))]
        bottom = max(ay for ay, _, _ in rows)
        buttons = [wid for ay, _, wid in sorted(rows, key=lambda r: r[1]) if ay == bottom]
        self.assertEqual(len(buttons), count, rows)
        self.x("xdotool", "mousemove", "--window", buttons[index], "5", "5", "click", "1")

    def close_box(self, window: str) -> tuple[int, int]:
        """A point in the window's close box (its top right 46 x 32 at 96
        dpi; no window manager, so no frame)."""
        geo = dict(line.split("=", 1) for line in self.x("xdotool", "getwindowgeometry", "--shell", window).split())
        return int(geo["X"]) + int(geo["WIDTH"]) - 20, int(geo["Y"]) + 12

    def click_close_box(self, window: str) -> None:
        x, y = self.close_box(window)
        self.x("xdotool", "mousemove", str(x), str(y), "click", "1")

    def center(self, window: str) -> tuple[int, int]:
        geo = dict(line.split("=", 1) for line in self.x("xdotool", "getwindowgeometry", "--shell", window).split())
        return int(geo["X"]) + int(geo["WIDTH"]) // 2, int(geo["Y"]) + int(geo["HEIGHT"]) // 2

    def drag(self, start: tuple[int, int], end: tuple[int, int]) -> None:
        """Presses the first button at `start` and releases it at `end`."""
        self.x("xdotool", "mousemove", str(start[0]), str(start[1]), "mousedown", "1",
               "mousemove", str(end[0]), str(end[1]), "mouseup", "1")

    def seq(self) -> int:
        """The number of the guard's last close request."""
        return self.curl("GET", "/api/app/close-wait?now=1").json()["seq"]

    def frames(self) -> int:
        """The frames the reader has decoded so far."""
        try:
            with open(self.progress) as f:
                counts = [int(line[6:]) for line in f.read().splitlines() if line.startswith("frame=")]
        except FileNotFoundError:
            return 0
        return counts[-1] if counts else 0

    def test_the_close_box_asks_and_a_killed_browser_too(self) -> None:
        require("ffmpeg")
        rtsp = free_port()
        write_atomically(self.path("velmlive.yml"), self.conf_text(
            f"dashboardWindow: yes\nrtsp: yes\nrtspAddress: 127.0.0.1:{rtsp}\nrtspTransports: [tcp]\n"
            "paths:\n  cam:\n"))
        srv = self.start_copy()
        srv.wait_line("[dashboard] listener opened on")
        window = self.wait_for("app window", self.app_window)
        # A feed and a reader that decodes it, which go on while the window
        # is closed with Keep running.
        self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                    "testsrc=size=160x120:rate=10", "-c:v", "libx264", "-preset", "ultrafast", "-g", "10",
                    "-pix_fmt", "yuv420p", "-f", "rtsp", "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{rtsp}/cam"])
        srv.wait_line("is publishing to path 'cam'")
        self.progress = self.path("progress.txt")
        self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-i",
                    f"rtsp://127.0.0.1:{rtsp}/cam", "-f", "null", "-progress", self.progress, "-"])
        self.wait_for("decoded frames", lambda: self.frames() > 0)

        # Cancel: the window stays. (The guard tracks the window within
        # 300 ms of its showing: clicks before that reach the page.)
        self.guarded(window)
        self.click_close_box(window)
        box, text, buttons = self.box(srv)
        self.assertEqual(text, ASK_TRAY)
        self.assertEqual(buttons, "Keep running:6,Quit:7,Cancel:2")
        self.press(box, 2, 3)
        self.wait_for("box gone", lambda: not self.boxes(srv))
        self.assertEqual(self.app_window(), window)

        # Keep running: the window closes, the server runs on, no other box.
        self.click_close_box(window)
        box, text, _ = self.box(srv)
        self.press(box, 0, 3)
        self.wait_for("window closed", lambda: not self.app_window())
        self.wait_for("browser gone", lambda: self.browser_pid() == 0)
        self.assertEqual(self.curl("GET", "/").status, 200)
        decoded = self.frames()
        self.wait_for("frames decoded on", lambda: self.frames() >= decoded + 20)
        self.assertEqual(self.boxes(srv), [])

        # A second start opens the window again; its browser killed, the
        # program asks; Reopen brings a new window.
        self.assertEqual(subprocess.run([program(), self.path("velmlive.yml")], env=self.env, timeout=60).returncode, 0)
        self.guarded(self.wait_for("window again", self.app_window))
        os.kill(self.browser_pid(), 9)
        box, text, buttons = self.box(srv)
        self.assertEqual(text, GONE_TRAY)
        self.assertEqual(buttons, "Keep running:6,Quit:7,Reopen:2")
        self.press(box, 2, 3)
        # (A browser killed within 3 s of its start counts as handing its
        # window to another and is started again anyway.)
        window = self.wait_for("reopened window", self.app_window)
        self.assertGreaterEqual(len(self.runs()), 3)

        # Quit from the close box's box ends everything with 0.
        self.guarded(window)
        self.click_close_box(window)
        box, _, _ = self.box(srv)
        self.press(box, 1, 3)
        self.assertEqual(srv.wait_end(), 0)

    def test_the_web_app_answers_first(self) -> None:
        """The dashboard's handshake: a poll of close-wait wakes on the
        click; "ack" keeps the guard's own box away, "background" then
        closes the window."""
        srv = self.start_copy()
        srv.wait_line("[dashboard] listener opened on")
        window = self.wait_for("app window", self.app_window)
        self.assertEqual(self.curl("GET", "/api/app/close-wait?now=1").json(), {"seq": 0, "tray": True})
        poll = subprocess.Popen(["curl", "-s", "--max-time", "120", f"{self.base}/api/app/close-wait?after=0"],
                                stdout=subprocess.PIPE)
        self.guarded(window)
        self.click_close_box(window)
        self.assertEqual(json.loads(poll.communicate(timeout=60)[0]), {"seq": 1, "tray": True})
        answer = ["-H", "Content-Type: application/json", "--data-binary"]
        self.assertEqual(self.curl("POST", "/api/app/close", *answer, '{"seq":1,"action":"ack"}').status, 200)
        # Acknowledged: the close box does nothing more while it waits.
        self.click_close_box(window)
        self.assertEqual(self.curl("GET", "/api/app/close-wait?now=1").json()["seq"], 1)
        self.assertEqual(self.curl("POST", "/api/app/close", *answer, '{"seq":1,"action":"background"}').status, 200)
        self.wait_for("window closed", lambda: not self.app_window())
        self.wait_for("browser gone", lambda: self.browser_pid() == 0)
        self.assertEqual(self.boxes(srv), [])
        self.assertEqual(srv.stop(), 0)

    def test_a_stop_while_the_closed_window_s_browser_ends(self) -> None:
        """The stop comes once the window has gone but its browser is still
        ending: the program ends cleanly, and the browser with it."""
        srv = self.start_copy()
        srv.wait_line("[dashboard] listener opened on")
        window = self.guarded(self.wait_for("app window", self.app_window))
        self.click_close_box(window)
        self.wait_for("close request", lambda: self.seq() == 1)
        answer = ["-H", "Content-Type: application/json", "--data-binary"]
        self.assertEqual(self.curl("POST", "/api/app/close", *answer, '{"seq":1,"action":"background"}').status, 200)
        self.wait_for("window closed", lambda: not self.app_window())
        self.assertEqual(srv.stop(), 0)
        self.wait_for("browser gone", lambda: self.browser_pid() == 0)

    def test_without_the_tray_quit_and_cancel(self) -> None:
        write_atomically(self.path("velmlive.yml"), self.conf_text("dashboardWindow: yes\ntray: no\n"))
        srv = self.start_copy()
        srv.wait_line("[dashboard] listener opened on")
        window = self.wait_for("app window", self.app_window)
        self.guarded(window)
        self.click_close_box(window)
        box, text, buttons = self.box(srv)
        self.assertEqual(text, ASK_NO_TRAY)
        self.assertEqual(buttons, "Quit:1,Cancel:2")
        self.press(box, 0, 2)
        self.assertEqual(srv.wait_end(), 0)

    def test_a_press_and_its_release_go_to_one_side(self) -> None:
        """A press on the close box and its release elsewhere are the
        guard's, and do nothing; a press elsewhere and its release on the
        box are the page's."""
        counter = self.serve_http(PageReports, lock=threading.Lock(), got=set())

        def reports() -> set[tuple[str, int]]:
            with counter.lock:
                return {(kind, n) for kind, n in counter.got if kind != "ready"}

        with open(self.path("page.html"), "w") as f:
            f.write(COUNTING_PAGE.format(port=counter.server_address[1]))
        srv = self.start_copy()
        srv.wait_line("[dashboard] listener opened on")
        window = self.guarded(self.wait_for("app window", self.app_window))
        self.wait_for("the page's listener", lambda: ("ready", 0) in counter.got)
        box, middle = self.close_box(window), self.center(window)

        self.drag(box, middle)
        # A click in the page after it: the page numbers its events, so its
        # first two are this click's when the drag gave it none.
        self.x("xdotool", "mousemove", str(middle[0]), str(middle[1]), "click", "1")
        self.wait_for("the click's release", lambda: any(kind == "mouseup" for kind, _ in reports()))
        self.assertEqual(self.wait_for("the page's reports", lambda: (got := reports()) and
                                       len(got) == max(n for _, n in got) and got),
                         {("mousedown", 1), ("mouseup", 2)})
        self.assertEqual(self.seq(), 0)
        self.assertEqual(self.boxes(srv), [])

        self.drag(middle, box)
        self.assertEqual(self.wait_for("the drag's events", lambda: (got := reports()) and len(got) == 4 and got),
                         {("mousedown", 1), ("mouseup", 2), ("mousedown", 3), ("mouseup", 4)})
        self.assertEqual(self.seq(), 0)
        self.assertEqual(self.boxes(srv), [])
        self.assertEqual(self.app_window(), window)
        self.assertEqual(srv.stop(), 0)

    def test_alt_f4_asks_only_with_the_window_focused(self) -> None:
        require("xev")
        srv = self.start_copy()
        srv.wait_line("[dashboard] listener opened on")
        window = self.wait_for("app window", self.app_window)
        self.guarded(window)

        # Another window has the focus (the pointer over the app window):
        # Alt+F4 is that window's, and nothing asks.
        other_proc = self.start(["xmessage", "-name", "otherwindow", "another window"], env=self.env)
        other = self.wait_for("other window", lambda: self.x("xdotool", "search", "--classname",
                                                             "^otherwindow$").split())[0]
        events = self.path("xev.txt")
        with open(events, "w") as out:
            xev = subprocess.Popen(["xev", "-id", other, "-event", "keyboard"], env=self.env, stdout=out,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(xev.wait)
        self.addCleanup(xev.kill)
        self.x("xdotool", "windowfocus", "--sync", other)
        middle = self.center(window)
        self.x("xdotool", "mousemove", str(middle[0]), str(middle[1]))

        def seen(key: str) -> bool:
            with open(events) as f:
                return f"keysym 0x{key}" in f.read()

        def shift_seen() -> bool:
            self.x("xdotool", "key", "shift")
            return seen("ffe1")

        # xev takes the window's keys from some point on: a Shift until it
        # has one.
        self.wait_for("xev's first key", shift_seen)
        self.x("xdotool", "key", "alt+F4")
        self.wait_for("F4 at the other window", lambda: seen("ffc1"))
        self.assertEqual(self.seq(), 0)
        self.assertEqual(self.boxes(srv), [])
        other_proc.kill()

        # The app window focused: Alt+F4 asks.
        self.x("xdotool", "windowfocus", "--sync", window)
        self.x("xdotool", "key", "alt+F4")
        box, text, _ = self.box(srv)
        self.assertEqual(text, ASK_TRAY)
        self.assertEqual(self.seq(), 1)
        self.press(box, 2, 3)  # Cancel
        self.wait_for("box gone", lambda: not self.boxes(srv))
        self.assertEqual(self.app_window(), window)
        self.assertEqual(srv.stop(), 0)
