"""The tray icon of the program started from its YAML file under a virtual X
server, with a session bus of the test's own on which status-notifier-watcher
runs: the icon is registered with the watcher (also with one that comes
later), has its title, tooltip and menu, opens the app window on Activate
and on the menu's "clicked" (sent with gdbus), opens the dashboard in the
browser ($BROWSER, a recording script, through xdg-open) and ends the
program with 0 on "Quit"; gtk-sni-tray-standalone shows it on the screen.
With a stand-in of the desktop portal, the tray's and the window's icons
follow the desktop's colour scheme."""

import hashlib
import os
import re
import subprocess
import sys

from harness import QUIET_CONF, ServerProcess, program, require, write_atomically
from test_app_window import AppWindowCase
from test_dashboard_recordings import BUS_CONF

HERE = os.path.dirname(os.path.abspath(__file__))
ITEM = "org.kde.StatusNotifierItem"
WATCHER = "org.kde.StatusNotifierWatcher"
# The pictures of the program's icons.
SIZES = [16, 24, 32, 48, 64, 128, 256]

# $BROWSER for xdg-open: one line per address it is given.
RECORDER = """#!/bin/sh
echo "$1" >> "{log}"
"""


class TrayIconTest(AppWindowCase):
    def setUp(self) -> None:
        super().setUp()
        require("dbus-daemon", "gdbus", "status-notifier-watcher", "xdg-open")
        bus = self.path("bus")
        os.makedirs(bus)
        with open(self.path("bus.conf"), "w", encoding="utf-8") as f:
            f.write(BUS_CONF.format(dir=bus))
        daemon = self.start(["dbus-daemon", f"--config-file={self.path('bus.conf')}", "--nofork", "--print-address=1"],
                            stderr=subprocess.DEVNULL)
        address = daemon.stdout.readline().decode().strip()
        self.assertTrue(address, "no session bus")
        self.opened = self.path("browser.log")
        recorder = os.path.join(self.bin, "record-browser")
        with open(recorder, "w") as f:
            f.write(RECORDER.format(log=self.opened))
        os.chmod(recorder, 0o755)
        empty = self.path("xdg")
        os.makedirs(empty)
        # xdg-open finds no desktop's handler of web addresses and goes to
        # $BROWSER.
        self.env.update(DBUS_SESSION_BUS_ADDRESS=address, BROWSER=recorder, XDG_DATA_HOME=empty,
                        XDG_DATA_DIRS=empty, XDG_CONFIG_HOME=empty, XDG_CONFIG_DIRS=empty)

    def start_watcher(self) -> None:
        self.start(["status-notifier-watcher"], env=self.env, stderr=subprocess.DEVNULL)
        self.wait_for("watcher", lambda: WATCHER in self.bus_names())

    def gdbus(self, dest: str, path: str, method: str, *args: str) -> str:
        out = subprocess.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path, "--method", method,
                              *args], env=self.env, capture_output=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr.decode())
        return out.stdout.decode()

    def bus_names(self) -> str:
        return self.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames")

    def registered(self) -> str:
        """The item names the watcher knows."""
        return self.gdbus(WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties.Get", WATCHER,
                          "RegisteredStatusNotifierItems")

    def item_name(self) -> str:
        """The server's item, once the watcher knows it."""
        def found() -> str:
            names = re.findall(r"org\.kde\.StatusNotifierItem-\d+-\d+", self.registered())
            return names[0] if names else ""
        return self.wait_for("registered item", found)

    def prop(self, name: str, prop: str) -> str:
        return self.gdbus(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get", ITEM, prop)

    def menu(self, name: str) -> list[tuple[int, str]]:
        """The menu's items: (id, "label enabled") or (id, "separator")."""
        layout = self.gdbus(name, "/MenuBar", "com.canonical.dbusmenu.GetLayout", "0", "10", "[]")
        items = []
        for m in re.finditer(r"\((\d+), \{([^}]*)\}, (?:@av )?\[\]\)", layout):
            props = m.group(2)
            if "'separator'" in props:
                items.append((int(m.group(1)), "separator"))
                continue
            label = re.search(r"'label': <'([^']*)'>", props).group(1)
            enabled = re.search(r"'enabled': <(true|false)>", props).group(1)
            items.append((int(m.group(1)), f"{label} {enabled}"))
        return items

    def click(self, name: str, item: int) -> None:
        self.gdbus(name, "/MenuBar", "com.canonical.dbusmenu.Event", str(item), "clicked", "<0>", "0")

    def opened_addresses(self) -> list[str]:
        try:
            with open(self.opened) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_menu_window_browser_and_quit(self) -> None:
        self.start_watcher()
        srv = self.start_copy("--background")
        srv.wait_line("[dashboard] listener opened on")
        name = self.item_name()
        self.assertIn("'VELM Live'", self.prop(name, "Title"))
        self.assertIn("'VELM Live', ''", self.prop(name, "ToolTip"))
        self.assertIn("objectpath '/MenuBar'", self.prop(name, "Menu"))
        self.assertEqual(self.menu(name), [(1, "Open VELM Live true"), (2, "Open in browser true"),
                                           (3, "separator"), (4, "Quit true")])
        self.assertEqual(self.runs(), [], "nothing opened at a start in the background")

        # A left click on the icon opens the app window.
        self.gdbus(name, "/StatusNotifierItem", f"{ITEM}.Activate", "0", "0")
        self.wait_for("app window", self.app_window)
        self.assertEqual(self.runs()[0][0], f"--app=http://localhost:{self.port}/?app=1")

        # A tray shows the icon: the red of the mark is at the right end of
        # the screen's top bar.
        require("gtk-sni-tray-standalone")
        self.start(["gtk-sni-tray-standalone", "--top", "--end", "--size", "32"], env=self.env,
                   stderr=subprocess.DEVNULL)
        self.wait_for("icon in the tray", lambda: self.red_on_top_bar(32))
        self.screenshot("tray_icon.png")

        # The operator closes the window; the menu's first item opens it again.
        os.kill(self.browser_pid(), 15)
        self.wait_for("window closed", lambda: not self.app_window())
        self.wait_for("browser gone", lambda: self.browser_pid() == 0)
        self.click(name, 1)
        self.wait_for("window again", self.app_window)
        self.assertEqual(len(self.runs()), 2)

        # "Open in browser": the dashboard's address without "?app=1".
        self.click(name, 2)
        self.wait_for("browser", self.opened_addresses)
        self.assertEqual(self.opened_addresses(), [f"http://localhost:{self.port}/"])

        self.click(name, 4)
        self.assertEqual(srv.wait_end(), 0)

    def red_on_top_bar(self, height: int) -> bool:
        with open(os.path.join(self.fb, "Xvfb_screen0"), "rb") as f:
            xwd = f.read()
        fields = [int.from_bytes(xwd[4 * i:4 * i + 4], "big") for i in range(25)]
        header_size, width, bytes_per_line, ncolors = fields[0], fields[4], fields[12], fields[19]
        data = xwd[header_size + 12 * ncolors:]
        for y in range(height):
            line = data[y * bytes_per_line:y * bytes_per_line + 4 * width]
            # The tray's end of the bar, right of the app window.
            for x in range(width - 64, width):
                b, g, r = line[4 * x], line[4 * x + 1], line[4 * x + 2]
                if r > 0xC0 and g < 0x70 and b < 0x70:
                    return True
        return False

    def test_dashboard_off_and_a_watcher_that_comes_later(self) -> None:
        write_atomically(self.path("velmlive.yml"), QUIET_CONF)
        srv = self.start_copy()
        srv.wait_line("configuration loaded from")
        self.start_watcher()
        name = self.item_name()
        self.assertEqual(self.menu(name), [(1, "Open VELM Live false"), (2, "Open in browser false"),
                                           (3, "separator"), (4, "Quit true")])
        # Neither the disabled items nor a left click open anything; the
        # next call is answered only after those before it.
        self.gdbus(name, "/StatusNotifierItem", f"{ITEM}.Activate", "0", "0")
        self.click(name, 1)
        self.click(name, 2)
        self.prop(name, "Title")
        self.assertEqual(self.runs(), [])
        self.assertEqual(self.opened_addresses(), [])
        self.click(name, 4)
        self.assertEqual(srv.wait_end(), 0)

    def test_icons_follow_the_colour_scheme(self) -> None:
        scheme = self.path("scheme.txt")
        ready = self.path("portal.ready")
        portal = self.start([sys.executable, os.path.join(HERE, "portal_standin.py"), scheme, ready], env=self.env,
                            stderr=subprocess.DEVNULL)
        self.wait_for("portal", lambda: os.path.exists(ready) or portal.poll() is not None)
        self.assertIsNone(portal.poll(), "the portal stand-in ended")
        self.start_watcher()
        srv = self.start_copy()
        srv.wait_line("[dashboard] listener opened on")
        name = self.item_name()
        window = self.wait_for("app window", self.app_window)

        def pixmap() -> str:
            return hashlib.sha256(self.prop(name, "IconPixmap").encode()).hexdigest()

        def window_icon() -> str:
            return self.x("xprop", "-id", window, "-notype", "32c", "_NET_WM_ICON")

        # A dark desktop (no preference) has the light icon; "prefer light"
        # (2) gives the dark one at the next look, on the tray and on the
        # window (whose sizes show that it is the program's, not the
        # browser's own); "prefer dark" (1) the light one again.
        # The window is known once its icon file is written (the icon
        # follows the scheme on known windows only).
        self.wait_for("icon file", lambda: os.path.isfile(os.path.join(self.cache, "VELM Live",
                                                                       "velmlive-light.ico")))
        light_tray = pixmap()
        write_atomically(scheme, "2\n")
        self.wait_for("dark icon in the tray", lambda: pixmap() != light_tray)
        self.wait_for("dark icon on the window", lambda: icon_sizes(window_icon()) == SIZES)
        dark_window = window_icon()
        write_atomically(scheme, "1\n")
        self.wait_for("light icon in the tray", lambda: pixmap() == light_tray)
        self.wait_for("light icon on the window", lambda: window_icon() != dark_window)
        self.assertEqual(icon_sizes(window_icon()), SIZES)
        self.assertEqual(srv.stop(), 0)


def icon_sizes(xprop: str) -> list[int]:
    """The sides of the pictures in xprop's _NET_WM_ICON (width, height,
    then the pixels, of each)."""
    if "=" not in xprop:
        return []
    values = [int(v, 0) for v in xprop.split("=", 1)[1].replace(",", " ").split()]
    sizes, i = [], 0
    while i + 1 < len(values):
        w, h = values[i], values[i + 1]
        sizes.append(w)
        i += 2 + w * h
    return sizes
