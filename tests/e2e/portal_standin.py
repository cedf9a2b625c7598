"""A stand-in of the desktop portal's settings on a bus of the test's own:
it owns org.freedesktop.portal.Desktop and answers Settings.Read of
"org.freedesktop.appearance" "color-scheme" with the number in the file
named by its first argument (read afresh at each call; 0 when it is
missing), wrapped twice in a variant as older portals answer. It makes the
file named by its second argument once it owns the name.

  python3 portal_standin.py scheme.txt ready
"""

import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SETTINGS = "org.freedesktop.portal.Settings"


class Settings(dbus.service.Object):
    def __init__(self, bus, scheme_file: str) -> None:
        super().__init__(bus, PATH)
        self.scheme_file = scheme_file

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def Read(self, namespace, key):  # noqa: N802 (the interface's name)
        if (namespace, key) != ("org.freedesktop.appearance", "color-scheme"):
            raise dbus.exceptions.DBusException("no such setting",
                                                name="org.freedesktop.portal.Error.NotFound")
        try:
            with open(self.scheme_file, encoding="utf-8") as f:
                scheme = int(f.read().strip() or "0")
        except FileNotFoundError:
            scheme = 0
        return dbus.UInt32(scheme, variant_level=2)


def main() -> None:
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus)
    settings = Settings(bus, sys.argv[1])
    with open(sys.argv[2], "w", encoding="utf-8"):
        pass
    GLib.MainLoop().run()
    del settings, name


if __name__ == "__main__":
    main()
