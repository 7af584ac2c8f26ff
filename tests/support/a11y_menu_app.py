#!/usr/bin/python3
# A small GTK 3 application for the accessibility tests: a menu bar (with a Window menu of
# its own, which lists the window after a separator), a context menu on a right-click and a
# text field. On Wayland (GDK_BACKEND=wayland) the window fills the monitor, where a left click
# in its lower part prints "clicked". It prints what people (or the host) did to it, one line
# each, and takes commands from the file named by its first argument: the file is read and
# removed.
#   focus entry | focus button   give the window and that widget the keyboard focus
#   popup                        open the context menu at the pointer
#   hang N                       stop answering for N seconds (the main loop sleeps)
import os
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import GLib  # noqa: E402

# The name and class the desktop knows the application by, set before the toolkit starts.
GLib.set_prgname("MenuTest")
from gi.repository import Gdk, Gtk  # noqa: E402

commands = sys.argv[1]


def say(line):
    print(line, flush=True)


window = Gtk.Window(title="Menu Test")
window.set_default_size(400, 300)
window.move(0, 0)
if os.environ.get("GDK_BACKEND") == "wayland":
    # A Wayland client cannot place its window; filling the monitor puts it where a test knows.
    window.maximize()
accelerators = Gtk.AccelGroup()
window.add_accel_group(accelerators)
column = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)

bar = Gtk.MenuBar()


def add_item(menu, label, key=None, modifiers=Gdk.ModifierType.CONTROL_MASK, sensitive=True):
    item = Gtk.MenuItem(label=label)
    if key:
        item.add_accelerator("activate", accelerators, Gdk.keyval_from_name(key), modifiers, Gtk.AccelFlags.VISIBLE)
    item.set_sensitive(sensitive)
    item.connect("activate", lambda *_: say("pressed " + label))
    menu.append(item)
    return item


def add_menu(holder, label):
    item = Gtk.MenuItem(label=label)
    menu = Gtk.Menu()
    item.set_submenu(menu)
    holder.append(item)
    return menu


file_menu = add_menu(bar, "File")
add_item(file_menu, "New Note", "n")
add_item(file_menu, "Disabled Thing", sensitive=False)
file_menu.append(Gtk.SeparatorMenuItem())
recent = add_menu(file_menu, "Open Recent")
add_item(recent, "Alpha")
add_item(recent, "Beta")
add_item(file_menu, "Close All", "w", Gdk.ModifierType.CONTROL_MASK | Gdk.ModifierType.SHIFT_MASK)
edit_menu = add_menu(bar, "Edit")
wrap = Gtk.CheckMenuItem(label="Word Wrap")
wrap.set_active(True)
edit_menu.append(wrap)
add_item(edit_menu, "Find", "F3", 0)
window_menu = add_menu(bar, "Window")
add_item(window_menu, "Minimize", "m")
add_item(window_menu, "Left")
add_item(window_menu, "Right", sensitive=False)
window_menu.append(Gtk.SeparatorMenuItem())
add_item(window_menu, "Menu Test")
column.pack_start(bar, False, False, 0)

entry = Gtk.Entry()
column.pack_start(entry, False, False, 0)
button = Gtk.Button(label="Plain Button")
column.pack_start(button, False, False, 0)
area = Gtk.EventBox()
area.set_size_request(400, 200)
column.pack_start(area, True, True, 0)
window.add(column)

context = Gtk.Menu()
add_item(context, "Copy Link")
add_item(context, "Open in New Tab")
context.show_all()
context.connect("deactivate", lambda *_: say("context closed"))


def popup(event=None):
    if event is None:
        context.popup_at_widget(area, Gdk.Gravity.CENTER, Gdk.Gravity.NORTH_WEST, None)
    else:
        context.popup_at_pointer(event)
    say("context opened")


def on_press(_widget, event):
    if event.button == 3:
        popup(event)
        return True
    if event.button == 1:
        say("clicked")
    return False


area.connect("button-press-event", on_press)


def focus(widget):
    window.present()
    window.get_window().focus(Gdk.CURRENT_TIME)
    widget.grab_focus()
    say("focused " + ("entry" if widget is entry else "button"))


def poll_commands():
    if not os.path.exists(commands):
        return True
    with open(commands) as f:
        lines = f.read().splitlines()
    os.remove(commands)
    for line in lines:
        words = line.split()
        if words == ["focus", "entry"]:
            focus(entry)
        elif words == ["focus", "button"]:
            focus(button)
        elif words == ["popup"]:
            popup()
        elif len(words) == 2 and words[0] == "hang":
            say("hanging")
            time.sleep(float(words[1]))
            say("answering")
    return True


window.connect("destroy", Gtk.main_quit)
window.show_all()
GLib.timeout_add(30, poll_commands)
say("ready")
Gtk.main()
