#!/usr/bin/python3
"""A desktop notification server for tests: owns org.freedesktop.Notifications
on the session bus and appends every Notify call to the file named by its one
argument, as one JSON line with the fields app_name, app_icon, image_path (the
"image-path" hint, empty without one), summary, body and expire_timeout.

A second argument names a file that makes the server hang: while it exists
and holds a number of seconds, each Notify call is recorded at once and
answered only that long after (the whole server waits meanwhile), as a
server that hangs would.

The bus starts it on the first notice (D-Bus activation), so no notice can
arrive before it is ready. Needs Debian's python3-dbus and python3-gi; run it
with /usr/bin/python3.
"""
import json
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Recorder(dbus.service.Object):
    def __init__(self, bus, log_path, delay_path):
        super().__init__(bus, PATH)
        self._log = open(log_path, "a", encoding="utf-8")
        self._delay_path = delay_path
        self._next_id = 1

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        record = {
            "app_name": str(app_name),
            "app_icon": str(app_icon),
            "image_path": str(hints.get("image-path", hints.get("image_path", ""))),
            "summary": str(summary),
            "body": str(body),
            "expire_timeout": int(expire_timeout),
        }
        # One write per line, flushed at once: the test reads the file while
        # we run, and must never see half a record.
        self._log.write(json.dumps(record) + "\n")
        self._log.flush()
        notice_id = self._next_id
        self._next_id += 1
        time.sleep(self._delay())
        return dbus.UInt32(notice_id)

    def _delay(self):
        if not self._delay_path:
            return 0
        try:
            with open(self._delay_path, encoding="utf-8") as f:
                return float(f.read().strip() or 0)
        except (OSError, ValueError):
            return 0

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return dbus.Array(["body"], signature="s")

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("vs-e2e-notice-recorder", "virusscan", "1.0", "1.2")

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notice_id):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    recorder = Recorder(bus, sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "")
    # Own the name only once the object is exported, so the first call finds it.
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    loop = GLib.MainLoop()
    bus.add_signal_receiver(loop.quit, signal_name="Disconnected",
                            dbus_interface="org.freedesktop.DBus.Local")
    # Both stay referenced while the loop runs: a BusName that is collected
    # gives the name up, and the next notice would start a second recorder,
    # whose lines could then overtake this one's.
    loop.run()
    del recorder, name


if __name__ == "__main__":
    main()
