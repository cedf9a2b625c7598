"""A stand-in of the desktop's file manager on the session bus: it owns
org.freedesktop.FileManager1, writes every URI that ShowItems is given, one
a line, to the file named by its first argument, and makes the file named
by its second once it owns the name.

  python3 file_manager_standin.py shown.txt ready
"""

import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.FileManager1"
PATH = "/org/freedesktop/FileManager1"


class FileManager(dbus.service.Object):
    def __init__(self, bus, out: str) -> None:
        super().__init__(bus, PATH)
        self.out = out

    @dbus.service.method(NAME, in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id) -> None:  # noqa: N802 (the interface's name)
        with open(self.out, "a", encoding="utf-8") as f:
            for uri in uris:
                f.write(f"{uri}\n")

    @dbus.service.method(NAME, in_signature="ass", out_signature="")
    def ShowFolders(self, uris, startup_id) -> None:  # noqa: N802
        self.ShowItems(uris, startup_id)


def main() -> None:
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    # The name is held while this object lives.
    name = dbus.service.BusName(NAME, bus)
    manager = FileManager(bus, sys.argv[1])
    with open(sys.argv[2], "w", encoding="utf-8"):
        pass
    GLib.MainLoop().run()
    del manager, name


if __name__ == "__main__":
    main()
