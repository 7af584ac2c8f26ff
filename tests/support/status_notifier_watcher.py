#!/usr/bin/env python3
"""A StatusNotifierWatcher (and host) on the session bus, as a desktop's panel runs one.

Appends to the file named by its argument one line per event: "registered SERVICE", then, each
time the item's icon or tool tip is read, "icon W H accent=N orange=N opaque=N green=N light=N
dark=N" (of the largest pixmap: how many pixels have the host's accent colour, the warning
orange, any colour at all, the connected green, and how many opaque ones stand out on a dark
panel (light) and on a light one (dark)) and "tooltip TITLE". Prints "ready" once it owns
the watcher's name.
"""
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>"""

out_path = sys.argv[1]
items = []


def note(line):
    with open(out_path, "a", encoding="utf-8") as out:
        out.write(line + "\n")


def census(data):
    accent = orange = opaque = green = light = dark = 0
    for i in range(0, len(data) - 3, 4):
        a, r, g, b = data[i:i + 4]
        if a < 250:
            continue
        opaque += 1
        luma = (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255
        if luma > 0.8:
            light += 1
        elif luma < 0.3:
            dark += 1
        if (r, g, b) == (0x53, 0x4a, 0xb7):
            accent += 1
        elif (r, g, b) == (0xff, 0x95, 0x00):
            orange += 1
        elif (r, g, b) == (0x34, 0xc7, 0x59):
            green += 1
    return "accent=%d orange=%d opaque=%d green=%d light=%d dark=%d" % (accent, orange, opaque, green, light, dark)


def read_item(conn, service, path):
    def got(source, result):
        try:
            value = source.call_finish(result).unpack()[0]
        except GLib.Error as error:
            note("error " + error.message)
            return
        pixmaps = value
        if pixmaps:
            width, height, data = max(pixmaps, key=lambda p: p[0] * p[1])
            note("icon %d %d %s" % (width, height, census(bytes(data))))

    def got_tip(source, result):
        try:
            tip = source.call_finish(result).unpack()[0]
            note("tooltip " + tip[2])
        except GLib.Error as error:
            note("error " + error.message)

    conn.call(service, path, "org.freedesktop.DBus.Properties", "Get",
              GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "IconPixmap")), None,
              Gio.DBusCallFlags.NONE, -1, None, got)
    conn.call(service, path, "org.freedesktop.DBus.Properties", "Get",
              GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "ToolTip")), None,
              Gio.DBusCallFlags.NONE, -1, None, got_tip)


def method_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        name = params.unpack()[0]
        service, item_path = (sender, name) if name.startswith("/") else (name, "/StatusNotifierItem")
        items.append(service)
        note("registered " + service)
        for signal in ("NewIcon", "NewToolTip"):
            conn.signal_subscribe(service, "org.kde.StatusNotifierItem", signal, item_path, None,
                                  Gio.DBusSignalFlags.NONE,
                                  lambda c, *rest: read_item(c, service, item_path))
        read_item(conn, service, item_path)
    invocation.return_value(None)


def get_property(conn, sender, path, iface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def bus_acquired(conn, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    conn.register_object("/StatusNotifierWatcher", info, method_call, get_property, None)


def name_acquired(conn, name):
    print("ready", flush=True)


Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                 bus_acquired, name_acquired, lambda *a: sys.exit(1))
GLib.MainLoop().run()
