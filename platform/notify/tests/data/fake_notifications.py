"""A notification service on the session bus for tests.

Owns org.freedesktop.Notifications on the bus that DBUS_SESSION_BUS_ADDRESS
names, reports the capabilities given as the first argument (comma
separated), prints each Notify call as one JSON line and refuses a
notification whose summary is "refuse".
"""
import json
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "org.freedesktop.Notifications"


class Service(dbus.service.Object):
    def __init__(self, bus, caps):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.caps = caps
        self.last = 0

    @dbus.service.method(IFACE, out_signature="as")
    def GetCapabilities(self):
        return self.caps

    @dbus.service.method(IFACE, out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "quarno-test", "1.0", "1.2")

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        if summary == "refuse":
            raise dbus.exceptions.DBusException("refused by the test", name="org.freedesktop.DBus.Error.Failed")
        if replaces:
            nid = int(replaces)
        else:
            self.last += 1
            nid = self.last
        print(json.dumps({"app": str(app), "replaces": int(replaces), "summary": str(summary),
                          "body": str(body), "id": nid}), flush=True)
        return dbus.UInt32(nid)

    @dbus.service.method(IFACE, in_signature="u")
    def CloseNotification(self, nid):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    caps = [c for c in (sys.argv[1] if len(sys.argv) > 1 else "").split(",") if c]
    # A service that just went may still hold the name for a moment.
    deadline = time.monotonic() + 5
    while bus.request_name(IFACE, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        if time.monotonic() > deadline:
            sys.exit("the notification service's name stays taken")
        time.sleep(0.05)
    service = Service(bus, caps)
    print(json.dumps({"ready": True}), flush=True)
    GLib.MainLoop().run()
    del service


if __name__ == "__main__":
    main()
