#!/usr/bin/env python3
"""What the close guard costs each click on the app window: under Xvfb, the
time from an XTEST button press to the window's ButtonPress, with the
guard and without. Two windows of this script: one titled "VELM Live" (the
app window's title), which the running program's guard tracks and holds
its grabs on, and one beside it with another title, which nobody grabs.
Presses go to the middle of each, away from the close box, so the guard
replays each one it gets. --presses presses per window are timed first
without the program, then with it running (tray, dashboard and every
listener off); with it, presses alternate between the two windows, so that
both see the same load, and the difference at p99 of the guarded window to
the other of the same run is the figure (target: at most 1 ms more). The
difference to the run without the program is printed too.

  cmake --preset release && cmake --build build/release -j3 --target velmlive
  taskset -c 6-7 python3 bench/close_guard_bench.py [--presses 2000] [--hogs 2]

--hogs N runs N busy loops beside it (on the cores it may use, each in a
session of its own): a loaded machine on purpose. VELM_BIN names another build's program (a debug build
checks the run, not the figures). The program runs with nothing that
listens or reaches out.
"""

import argparse
import ctypes
import ctypes.util
import os
import select
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.path.abspath(os.environ.get("VELM_BIN", os.path.join(ROOT, "build", "release", "app", "velmlive")))

BUTTON_PRESS = 4
BUTTON_PRESS_MASK = 1 << 2
EXPOSURE_MASK = 1 << 15


class X:
    """The few Xlib and XTEST calls the bench makes, through ctypes."""

    def __init__(self, display: str) -> None:
        self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.t = ctypes.CDLL("libXtst.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise SystemExit(f"cannot open display {display}")
        vp, ul, i, u = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_uint
        self.x.XDefaultRootWindow.restype = ul
        self.x.XDefaultRootWindow.argtypes = [vp]
        self.x.XCreateSimpleWindow.restype = ul
        self.x.XCreateSimpleWindow.argtypes = [vp, ul, i, i, u, u, u, ul, ul]
        self.x.XStoreName.argtypes = [vp, ul, ctypes.c_char_p]
        self.x.XSelectInput.argtypes = [vp, ul, ctypes.c_long]
        self.x.XMapRaised.argtypes = [vp, ul]
        self.x.XSync.argtypes = [vp, i]
        self.x.XFlush.argtypes = [vp]
        self.x.XPending.argtypes = [vp]
        self.x.XNextEvent.argtypes = [vp, ctypes.c_void_p]
        self.x.XConnectionNumber.argtypes = [vp]
        self.t.XTestFakeButtonEvent.argtypes = [vp, u, i, ul]
        self.t.XTestFakeMotionEvent.argtypes = [vp, i, i, i, ul]
        self.event = ctypes.create_string_buffer(192)
        self.fd = self.x.XConnectionNumber(self.dpy)

    def window(self, title: str, left: int) -> int:
        w = self.x.XCreateSimpleWindow(self.dpy, self.x.XDefaultRootWindow(self.dpy), left, 100, 600, 400, 0, 0, 0)
        self.x.XStoreName(self.dpy, w, title.encode())
        self.x.XSelectInput(self.dpy, w, BUTTON_PRESS_MASK | EXPOSURE_MASK)
        self.x.XMapRaised(self.dpy, w)
        self.x.XSync(self.dpy, 0)
        return w

    def next_type(self, timeout: float) -> int:
        """The type of the next event, 0 when none came within `timeout`."""
        deadline = time.monotonic() + timeout
        while self.x.XPending(self.dpy) == 0:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                if self.x.XPending(self.dpy) == 0:
                    return 0
        self.x.XNextEvent(self.dpy, self.event)
        return int.from_bytes(self.event.raw[:4], sys.byteorder, signed=True)

    def press_time(self, x: int, y: int) -> float:
        """Seconds from the press sent to the window's ButtonPress."""
        self.t.XTestFakeMotionEvent(self.dpy, -1, x, y, 0)
        self.x.XSync(self.dpy, 0)
        start = time.perf_counter()
        self.t.XTestFakeButtonEvent(self.dpy, 1, 1, 0)
        self.x.XFlush(self.dpy)
        while (t := self.next_type(10)) != BUTTON_PRESS:
            if t == 0:
                raise SystemExit("no ButtonPress within 10 s")
        took = time.perf_counter() - start
        self.t.XTestFakeButtonEvent(self.dpy, 1, 0, 0)
        self.x.XSync(self.dpy, 0)
        return took


def percentiles(samples: list[float]) -> dict[str, float]:
    s = sorted(samples)
    return {p: s[min(len(s) - 1, int(len(s) * q))] * 1000 for p, q in (("p50", 0.5), ("p90", 0.9), ("p99", 0.99))}


# The middles of the two windows: the app window's and the other's.
APP_AT = (320, 300)
OTHER_AT = (960, 300)


def run(x: X, presses: int) -> tuple[list[float], list[float]]:
    """Presses alternating between the two windows: the times of each."""
    for _ in range(50):  # warm-up
        x.press_time(*APP_AT)
        x.press_time(*OTHER_AT)
    app, other = [], []
    for _ in range(presses):
        app.append(x.press_time(*APP_AT))
        other.append(x.press_time(*OTHER_AT))
    return app, other


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--presses", type=int, default=2000)
    ap.add_argument("--hogs", type=int, default=0, help="busy loops that load the cores meanwhile")
    args = ap.parse_args()
    # In a session of their own, as other programs' load would be.
    hogs = [subprocess.Popen([sys.executable, "-c", "while True: pass"], start_new_session=True)
            for _ in range(args.hogs)]
    try:
        measure(args, hogs)
    finally:
        for h in hogs:
            h.kill()
            h.wait()


def measure(args: argparse.Namespace, hogs: list[subprocess.Popen]) -> None:
    with tempfile.TemporaryDirectory(prefix="velm-close-guard-bench-") as tmp:
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                                 "-noreset"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        server = None
        try:
            display = ":" + xvfb.stdout.readline().decode().strip()
            x = X(display)
            window = x.window("VELM Live", APP_AT[0] - 300)
            x.window("Another window", OTHER_AT[0] - 300)
            while x.x.XPending(x.dpy):
                x.next_type(0)
            without, _ = run(x, args.presses)

            conf = os.path.join(tmp, "velmlive.yml")
            with open(conf, "w") as f:
                f.write("logLevel: info\nrtsp: no\nrtmp: no\nhls: no\nwebrtc: no\nsrt: no\nmoq: no\napi: no\n"
                        "metrics: no\npprof: no\nplayback: no\ndashboard: no\ndashboardWindow: no\n"
                        "dashboardOpenBrowser: no\npreventSleep: no\ntunnel: no\nedge: no\nnetlog: no\n"
                        "updateCheck: no\ngoLive: no\nndi: no\ncaptions: no\ncluster: none\ntray: no\n")
            # A runtime folder of its own: the single-instance lock of
            # another copy running elsewhere would end this one at once.
            run_dir = os.path.join(tmp, "run")
            os.makedirs(run_dir, mode=0o700)
            env = dict(os.environ, DISPLAY=display, XDG_CACHE_HOME=tmp, XDG_RUNTIME_DIR=run_dir, NORIX_PUBLIC_IP_URL="")
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
            server = subprocess.Popen([SERVER, conf], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      start_new_session=True)
            # The guard holds its grab once a press reaches it first: the
            # window's ButtonPress then comes as a replay, after the press
            # was frozen. Until the grab is there, presses come straight.
            deadline = time.monotonic() + 60
            guarded = False
            while time.monotonic() < deadline and not guarded:
                guarded = grabbed(x, display, window)
                if not guarded:
                    x.press_time(*APP_AT)
            if not guarded:
                server.terminate()
                err = server.communicate(timeout=60)[0].decode(errors="replace")
                raise SystemExit("the guard did not take the window within 60 s; the program wrote:\n" + err[-3000:])
            with_guard, beside = run(x, args.presses)
        finally:
            if server is not None:
                server.terminate()
                server.wait(timeout=60)
            xvfb.terminate()
            xvfb.wait()
    a, b, c = percentiles(without), percentiles(with_guard), percentiles(beside)
    print(f"presses {args.presses} per window; hogs {len(hogs)}; program {SERVER}")
    print("without the program:           " + ", ".join(f"{k} {v:.3f} ms" for k, v in a.items()))
    print("program running, other window: " + ", ".join(f"{k} {v:.3f} ms" for k, v in c.items()))
    print("program running, guarded:      " + ", ".join(f"{k} {v:.3f} ms" for k, v in b.items()))
    print(f"difference at p99, guarded to the other window: {b['p99'] - c['p99']:+.3f} ms (target: at most +1 ms)")
    print(f"difference at p99, guarded to without the program: {b['p99'] - a['p99']:+.3f} ms")


ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


def grabbed(x: X, display: str, window: int) -> bool:
    """Whether another client holds a passive grab of button 1 on the
    window: a grab of the same button by a second connection fails with
    BadAccess then (and is let go at once otherwise)."""
    failed = [False]

    def note(_dpy, _event) -> int:
        failed[0] = True
        return 0

    handler = ERROR_HANDLER(note)
    x.x.XSetErrorHandler.restype = ctypes.c_void_p
    x.x.XSetErrorHandler.argtypes = [ERROR_HANDLER]
    x.x.XGrabButton.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int,
                                ctypes.c_uint, ctypes.c_int, ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong]
    x.x.XUngrabButton.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong]
    x.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    probe = x.x.XOpenDisplay(display.encode())
    previous = x.x.XSetErrorHandler(handler)
    any_modifier, grab_async = 1 << 15, 1
    x.x.XGrabButton(probe, 1, any_modifier, window, 0, BUTTON_PRESS_MASK, grab_async, grab_async, 0, 0)
    x.x.XSync(probe, 0)
    x.x.XUngrabButton(probe, 1, any_modifier, window)
    x.x.XSync(probe, 0)
    x.x.XSetErrorHandler(ctypes.cast(previous, ERROR_HANDLER) if previous else ERROR_HANDLER(0))
    x.x.XCloseDisplay(probe)
    return failed[0]


if __name__ == "__main__":
    main()
