#!/usr/bin/python3
# A stand-in for a desktop's screen-cast dialog: the backend (org.freedesktop.impl.portal.ScreenCast)
# that xdg-desktop-portal asks when a program wants to record the screen. It shows nothing and
# answers at once, as told by files in the folder given with --dir:
#
#   streams  lines "NODE_ID X Y WIDTH HEIGHT", read at each Start: the PipeWire nodes handed out,
#            with the position and size of the monitor each one shows.
#   answer   "ok" (or missing), "cancel" (Start answers 1, as when the user closes the dialog) or
#            "fail" (Start answers 2).
#   log      one line appended per call, for the tests to read:
#              CreateSession app_id=ID session=PATH
#              SelectSources types=1 multiple=true cursor_mode=2 persist_mode=2 restore_data=qvr-fake session=PATH
#              Start response=0 streams=2 persist_mode=2 session=PATH
#              Close session=PATH          (the frontend closed the session)
#              Closed session=PATH         (we ended it: SIGUSR1)
#            An option the frontend left out reads "none"; restore_data names the vendor of the
#            restore data the frontend passed, so restore_data=qvr-fake means that a restore
#            token was accepted and a real desktop would not have shown its dialog.
#   ready    written once the bus name is ours.
#   closes   the number of SIGUSR1 handled so far, written once the signals are sent.
#
# SIGUSR1 ends every open session as the desktop would (its Closed signal), and SIGTERM ends the
# program.
import argparse
import os
import signal
import sys

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

PATH = "/org/freedesktop/portal/desktop"
VENDOR = "qvr-fake"

INTERFACES = Gio.DBusNodeInfo.new_for_xml("""
<node>
  <interface name="org.freedesktop.impl.portal.ScreenCast">
    <method name="CreateSession">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="SelectSources">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.impl.portal.Session">
    <method name="Close"/>
    <signal name="Closed"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
""")
SCREEN_CAST = INTERFACES.lookup_interface("org.freedesktop.impl.portal.ScreenCast")
SESSION = INTERFACES.lookup_interface("org.freedesktop.impl.portal.Session")

PROPERTIES = {
    "AvailableSourceTypes": GLib.Variant("u", 1 | 2),  # monitor, window
    "AvailableCursorModes": GLib.Variant("u", 1 | 2 | 4),  # hidden, embedded, metadata
    "version": GLib.Variant("u", 4),
}


class Backend:
    def __init__(self, folder, connection):
        self.folder = folder
        self.connection = connection
        # Open sessions: path -> [registration id, persist mode asked for by SelectSources].
        self.sessions = {}
        self.closes = 0

    def file(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, text):
        # Whole or not at all, for a reader polling the file.
        with open(self.file(name + ".tmp"), "w") as out:
            out.write(text)
        os.rename(self.file(name + ".tmp"), self.file(name))

    def log(self, line):
        with open(self.file("log"), "a") as out:
            out.write(line + "\n")

    def answer(self):
        try:
            with open(self.file("answer")) as f:
                return f.read().strip()
        except FileNotFoundError:
            return "ok"

    def streams(self):
        streams = []
        try:
            with open(self.file("streams")) as f:
                for line in f:
                    fields = line.split()
                    if len(fields) != 5:
                        continue
                    node, x, y, width, height = (int(v) for v in fields)
                    streams.append((node, {
                        "position": GLib.Variant("(ii)", (x, y)),
                        "size": GLib.Variant("(ii)", (width, height)),
                        "source_type": GLib.Variant("u", 1),
                    }))
        except FileNotFoundError:
            pass
        return streams

    # The ScreenCast backend.

    def create_session(self, session_handle, app_id):
        if session_handle in self.sessions:
            return 2, {}
        registration = self.connection.register_object(
            session_handle, SESSION, self.session_call, self.session_property, None)
        self.sessions[session_handle] = [registration, 0]
        self.log(f"CreateSession app_id={app_id} session={session_handle}")
        return 0, {}

    def select_sources(self, session_handle, options):
        def Option(name, show=str):
            return show(options[name]) if name in options else "none"

        restore = Option("restore_data", lambda data: data[0])
        self.log(f"SelectSources types={Option('types')} "
                 f"multiple={Option('multiple', lambda b: 'true' if b else 'false')} "
                 f"cursor_mode={Option('cursor_mode')} persist_mode={Option('persist_mode')} "
                 f"restore_data={restore} session={session_handle}")
        session = self.sessions.get(session_handle)
        if session is None:
            return 2, {}
        session[1] = options.get("persist_mode", 0)
        return 0, {}

    def start(self, session_handle):
        session = self.sessions.get(session_handle)
        answer = self.answer()
        response = 2 if session is None else {"cancel": 1, "fail": 2}.get(answer, 0)
        results = {}
        persist = 0
        if response == 0:
            streams = self.streams()
            results["streams"] = GLib.Variant("a(ua{sv})", streams)
            persist = session[1]
            if persist > 0:
                # What a real backend would keep to choose the same monitors again.
                chosen = GLib.Variant("au", [node for node, _ in streams])
                results["persist_mode"] = GLib.Variant("u", persist)
                results["restore_data"] = GLib.Variant("(suv)", (VENDOR, 1, chosen))
        self.log(f"Start response={response} streams={len(results.get('streams', []))} "
                 f"persist_mode={persist} session={session_handle}")
        return response, results

    def screen_cast_call(self, connection, sender, path, interface, method, args, invocation):
        if method == "CreateSession":
            response, results = self.create_session(args[1], args[2])
        elif method == "SelectSources":
            response, results = self.select_sources(args[1], args[3])
        elif method == "Start":
            response, results = self.start(args[1])
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)
            return
        invocation.return_value(GLib.Variant("(ua{sv})", (response, results)))

    def screen_cast_property(self, connection, sender, path, interface, name):
        return PROPERTIES.get(name)

    # The sessions.

    def drop(self, path):
        session = self.sessions.pop(path, None)
        if session is not None:
            self.connection.unregister_object(session[0])
        return session is not None

    def session_call(self, connection, sender, path, interface, method, args, invocation):
        if method == "Close":
            self.log(f"Close session={path}")
            self.drop(path)
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def session_property(self, connection, sender, path, interface, name):
        return GLib.Variant("u", 1) if name == "version" else None

    def close_all(self):
        for path in list(self.sessions):
            self.connection.emit_signal(None, path, SESSION.name, "Closed", None)
            self.log(f"Closed session={path}")
            self.drop(path)
        self.connection.flush_sync(None)
        self.closes += 1
        self.write("closes", f"{self.closes}\n")
        return GLib.SOURCE_CONTINUE


def main():
    parser = argparse.ArgumentParser(description="A fake screen-cast portal backend.")
    parser.add_argument("--dir", required=True, help="the folder of streams, answer and log")
    parser.add_argument("--name", default="org.freedesktop.impl.portal.desktop.qvrtest",
                        help="the bus name to own")
    options = parser.parse_args()

    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    backend = Backend(options.dir, connection)
    connection.register_object(PATH, SCREEN_CAST, backend.screen_cast_call,
                               backend.screen_cast_property, None)
    loop = GLib.MainLoop()

    def Acquired(connection, name):
        backend.write("ready", name + "\n")

    def Lost(connection, name):
        print(f"fake-screencast-portal: lost or could not own {name}", file=sys.stderr)
        loop.quit()

    Gio.bus_own_name_on_connection(connection, options.name, Gio.BusNameOwnerFlags.NONE,
                                   Acquired, Lost)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, backend.close_all)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, lambda: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
