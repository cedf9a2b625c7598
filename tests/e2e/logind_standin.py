"""A stand-in of systemd-logind on a bus of the test's own (the server is
given it as its system bus): it owns org.freedesktop.login1 and answers
Inhibit with one end of a pipe, as logind answers with the lock's
descriptor. It writes "inhibit <what> <who> <why> <mode>" for each lock
taken and "release" once every copy of a lock's descriptor is closed, one a
line, to the file named by its first argument, and makes the file named by
its second once it owns the name.

  python3 logind_standin.py locks.txt ready
"""

import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.login1"
PATH = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"


class Manager(dbus.service.Object):
    def __init__(self, bus, out: str) -> None:
        super().__init__(bus, PATH)
        self.out = out

    def note(self, line: str) -> None:
        with open(self.out, "a", encoding="utf-8") as f:
            f.write(line + "\n")

    @dbus.service.method(MANAGER, in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):  # noqa: N802 (the interface's name)
        keep, give = os.pipe()
        self.note(f"inhibit {what} {who} {why} {mode}")

        def closed(fd, _condition) -> bool:
            self.note("release")
            os.close(fd)
            return False

        # The read end hangs up once no copy of the write end is open.
        GLib.io_add_watch(keep, GLib.IO_HUP | GLib.IO_ERR, closed)
        fd = dbus.types.UnixFd(give)  # a copy, sent with the answer
        os.close(give)
        return fd


def main() -> None:
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus)
    manager = Manager(bus, sys.argv[1])
    with open(sys.argv[2], "w", encoding="utf-8"):
        pass
    GLib.MainLoop().run()
    del manager, name


if __name__ == "__main__":
    main()
