#!/usr/bin/env python3
"""A media player on the D-Bus session bus as MPRIS describes it, reduced to
what the media-session monitor asks: the name org.mpris.MediaPlayer2.corvathtest
and, on /org/mpris/MediaPlayer2, PlaybackStatus of org.mpris.MediaPlayer2.Player,
read from STATUS_FILE at every call. Once on the bus it writes the bus address
and its PID to READY_FILE.

Usage: fake_mpris_player.py STATUS_FILE READY_FILE"""
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PLAYER = "org.mpris.MediaPlayer2.Player"


class Player(dbus.service.Object):
    def __init__(self, bus, status_path):
        super().__init__(bus, "/org/mpris/MediaPlayer2")
        self.status_path = status_path

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        if interface != PLAYER or prop != "PlaybackStatus":
            raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty")
        with open(self.status_path) as f:
            return dbus.String(f.read().strip())


def main():
    status_path, ready_path = sys.argv[1:3]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName("org.mpris.MediaPlayer2.corvathtest", bus)
    player = Player(bus, status_path)
    with open(ready_path + ".tmp", "w") as f:
        f.write("%s\n%d\n" % (os.environ["DBUS_SESSION_BUS_ADDRESS"], os.getpid()))
    os.rename(ready_path + ".tmp", ready_path)
    GLib.MainLoop().run()
    del name, player


if __name__ == "__main__":
    main()
