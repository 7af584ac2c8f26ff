#!/usr/bin/python3
# A small GTK 3 Wayland client for the capture and input tests: one fullscreen window painted a
# single colour, which prints the input it receives, one line each, flushed at once:
#   ready                   the window is mapped, covers its monitor and has been drawn
#   painted RRGGBB          a frame in that colour has been drawn (after "colour")
#   button N X Y            a press of GTK button N at window coordinates X Y (rounded)
#   release N X Y           its release
#   motion X Y              the pointer moved to X Y
#   scroll DX DY            scroll deltas as GTK gives them (1 per wheel step)
#   key NAME                a key press, by its keysym name ("a", "Return", "Shift_L")
#   text C                  the character a printable key press types
#   copied TEXT             the clipboard was set to TEXT and the compositor has the request
#   pasted TEXT             the clipboard's text (after "paste")
#   pasted-none             the clipboard held no text (after "paste")
# Commands, one per line on standard input:
#   colour RRGGBB           repaint in that colour
#   cursor none|default     hide or show the pointer over the window
#   copy TEXT               set the clipboard to TEXT (the rest of the line, spaces kept); the
#                           compositor takes it only while the window has the keyboard focus
#   paste                   read the clipboard's text
#   quit
# Options: --colour RRGGBB (the first colour, default 2060c0), --monitor N (default 0).
import argparse
import os
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import GLib  # noqa: E402

GLib.set_prgname("WaylandPaintTest")
from gi.repository import Gdk, Gtk  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--colour", default="2060c0")
parser.add_argument("--monitor", type=int, default=0)
options = parser.parse_args()


def say(line):
    print(line, flush=True)


def parse_colour(text):
    if len(text) != 6:
        return None
    try:
        value = int(text, 16)
    except ValueError:
        return None
    return ((value >> 16) & 0xFF) / 255.0, ((value >> 8) & 0xFF) / 255.0, (value & 0xFF) / 255.0


state = {"colour": options.colour.lower(), "announce": None, "ready": False}

window = Gtk.Window(title="Wayland Paint Test")
window.set_decorated(False)
window.add_events(
    Gdk.EventMask.BUTTON_PRESS_MASK
    | Gdk.EventMask.BUTTON_RELEASE_MASK
    | Gdk.EventMask.POINTER_MOTION_MASK
    | Gdk.EventMask.ENTER_NOTIFY_MASK
    | Gdk.EventMask.SMOOTH_SCROLL_MASK
    | Gdk.EventMask.KEY_PRESS_MASK
)
display = Gdk.Display.get_default()
monitor = display.get_monitor(options.monitor) or display.get_monitor(0)
area = monitor.get_geometry()
window.set_default_size(area.width, area.height)

# The colour is the window's style: GTK paints it, so no drawing binding is needed.
style = Gtk.CssProvider()
Gtk.StyleContext.add_provider_for_screen(window.get_screen(), style, Gtk.STYLE_PROVIDER_PRIORITY_USER)


def apply_colour():
    style.load_from_data(("window { background: #%s; }" % state["colour"]).encode())


def covers_monitor():
    allocation = window.get_allocation()
    return window.get_mapped() and allocation.width == area.width and allocation.height == area.height


def after_paint(_clock):
    # Said once this frame is drawn; the idle runs after it has been committed.
    if not state["ready"] and covers_monitor():
        state["ready"] = True
        GLib.idle_add(lambda: say("ready") and False)
    elif state["ready"] and state["announce"] == state["colour"]:
        state["announce"] = None
        colour = state["colour"]
        GLib.idle_add(lambda: say("painted " + colour) and False)


def rounded(value):
    return int(round(value))


def on_button(_widget, event):
    if event.type == Gdk.EventType.BUTTON_PRESS:
        say("button %d %d %d" % (event.button, rounded(event.x), rounded(event.y)))
    elif event.type == Gdk.EventType.BUTTON_RELEASE:
        say("release %d %d %d" % (event.button, rounded(event.x), rounded(event.y)))
    return True


# Entering the window is the first motion over it.
def on_motion(_widget, event):
    say("motion %d %d" % (rounded(event.x), rounded(event.y)))
    return True


def on_scroll(_widget, event):
    if event.direction != Gdk.ScrollDirection.SMOOTH:
        return True
    _, dx, dy = event.get_scroll_deltas()
    # A smooth stream ends with a zero "stop" event, which is no scroll.
    if dx or dy:
        say("scroll %g %g" % (dx, dy))
    return True


def on_key(_widget, event):
    name = Gdk.keyval_name(event.keyval) or "0x%x" % event.keyval
    say("key " + name)
    code = Gdk.keyval_to_unicode(event.keyval)
    if code and chr(code).isprintable():
        say("text " + chr(code))
    return True


clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)


def copy(text):
    clipboard.set_text(text, -1)
    # A round trip: the compositor has handled the request when it answers.
    display.sync()
    say("copied " + text)


def on_pasted(_clipboard, text):
    say("pasted-none" if text is None else "pasted " + text)


def run_line(line):
    if line.startswith("copy "):
        copy(line[len("copy "):])
    elif line.strip() == "paste":
        clipboard.request_text(on_pasted)
    else:
        run(line.split())


def run(words):
    if words == ["quit"]:
        Gtk.main_quit()
    elif len(words) == 2 and words[0] == "colour" and parse_colour(words[1]):
        state["colour"] = words[1].lower()
        state["announce"] = state["colour"]
        apply_colour()
    elif words == ["cursor", "none"]:
        window.get_window().set_cursor(Gdk.Cursor.new_for_display(display, Gdk.CursorType.BLANK_CURSOR))
    elif words == ["cursor", "default"]:
        window.get_window().set_cursor(None)
    elif words:
        say("unknown command " + repr(" ".join(words)))


pending = bytearray()


def on_input(fd, _condition):
    chunk = os.read(fd, 4096)
    if not chunk:
        Gtk.main_quit()
        return False
    pending.extend(chunk)
    while b"\n" in pending:
        line, _, rest = bytes(pending).partition(b"\n")
        pending[:] = rest
        run_line(line.decode("utf-8", "replace"))
    return True


apply_colour()
window.connect("enter-notify-event", on_motion)
window.connect("button-press-event", on_button)
window.connect("button-release-event", on_button)
window.connect("motion-notify-event", on_motion)
window.connect("scroll-event", on_scroll)
window.connect("key-press-event", on_key)
window.connect("destroy", Gtk.main_quit)
# Fullscreen is asked before mapping so that the first configure already has the monitor's size.
window.fullscreen_on_monitor(window.get_screen(), options.monitor)
window.show_all()
window.get_frame_clock().connect("after-paint", after_paint)
GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_input)
Gtk.main()
