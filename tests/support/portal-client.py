#!/usr/bin/python3
# A small program that asks xdg-desktop-portal for a screen cast as a recorder would, for the
# tests of the portal fixture: CreateSession, SelectSources, Start on org.freedesktop.portal.ScreenCast
# of the session bus. It prints what came back, a line each:
#
#   response 0                      the answer to Start (or to the first call that failed)
#   stream NODE X Y WIDTH HEIGHT    each stream Start handed out ("-" for a missing field)
#   restore_token TOKEN             when the portal issued one
#   frames FILE                     --frames: the raw frames were written to FILE
#   closed                          --wait-closed: the portal said the session ended
#
# Every answer of the portal comes as a Response signal on a request object whose path the client
# can know beforehand: /org/freedesktop/portal/desktop/request/SENDER/TOKEN, SENDER being the
# client's unique bus name without the ':' and with '.' made '_', TOKEN the handle_token option.
# The client listens there before it calls.
import argparse
import os
import subprocess
import sys

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

DESKTOP = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SCREEN_CAST = "org.freedesktop.portal.ScreenCast"


class Client:
    def __init__(self, timeout):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.sender = self.bus.get_unique_name()[1:].replace(".", "_")
        self.timeout = timeout
        self.tokens = 0

    def wait(self, done):
        # Runs the main loop until done() holds; False when the time ran out.
        context = GLib.MainContext.default()
        timed_out = []
        timer = GLib.timeout_add(int(self.timeout * 1000), lambda: timed_out.append(1) or False)
        while not done() and not timed_out:
            context.iteration(True)
        if not timed_out:
            GLib.source_remove(timer)
        return not timed_out

    def request(self, method, args_before, options, with_fds=False):
        # Calls METHOD(*args_before, options + handle_token) and waits for its Response; returns
        # (response, results).
        self.tokens += 1
        token = f"qvrtest{os.getpid()}_{self.tokens}"
        path = f"{PATH}/request/{self.sender}/{token}"
        answer = []
        subscription = self.bus.signal_subscribe(
            DESKTOP, "org.freedesktop.portal.Request", "Response", path, None,
            Gio.DBusSignalFlags.NONE,
            lambda _c, _s, _p, _i, _n, params: answer.append(params.unpack()))
        options = dict(options)
        options["handle_token"] = GLib.Variant("s", token)
        signature = "(" + "".join(a[0] for a in args_before) + "a{sv})"
        values = tuple(a[1] for a in args_before) + (options,)
        reply = self.bus.call_sync(DESKTOP, PATH, SCREEN_CAST, method,
                                   GLib.Variant(signature, values), GLib.VariantType("(o)"),
                                   Gio.DBusCallFlags.NONE, int(self.timeout * 1000), None)
        if reply.unpack()[0] != path:
            self.bus.signal_unsubscribe(subscription)
            raise RuntimeError(f"{method}: the request is {reply.unpack()[0]}, not {path}")
        ok = self.wait(lambda: answer)
        self.bus.signal_unsubscribe(subscription)
        if not ok:
            raise RuntimeError(f"{method}: no Response within {self.timeout} s")
        return answer[0]


def main():
    parser = argparse.ArgumentParser(description="Asks the screen-cast portal for streams.")
    parser.add_argument("--types", type=int, default=1, help="source types (1 monitor)")
    parser.add_argument("--cursor-mode", type=int, default=2, help="1 hidden, 2 embedded")
    parser.add_argument("--persist", type=int, default=0, help="persist_mode (0, 1, 2)")
    parser.add_argument("--restore-token", help="a token of an earlier session")
    parser.add_argument("--frames", metavar="FILE",
                        help="after Start, read 3 frames of the first stream through the portal's "
                             "PipeWire remote (OpenPipeWireRemote) into FILE as raw BGRx rows")
    parser.add_argument("--wait-closed", action="store_true",
                        help="after Start, wait for the portal to close the session")
    parser.add_argument("--timeout", type=float, default=20)
    options = parser.parse_args()

    client = Client(options.timeout)
    out = sys.stdout

    session_token = f"qvrtestsession{os.getpid()}"
    response, results = client.request(
        "CreateSession", [], {"session_handle_token": GLib.Variant("s", session_token)})
    if response != 0:
        print(f"response {response}", file=out, flush=True)
        return 0
    session = results["session_handle"]

    select = {
        "types": GLib.Variant("u", options.types),
        "multiple": GLib.Variant("b", True),
        "cursor_mode": GLib.Variant("u", options.cursor_mode),
    }
    if options.persist:
        select["persist_mode"] = GLib.Variant("u", options.persist)
    if options.restore_token:
        select["restore_token"] = GLib.Variant("s", options.restore_token)
    response, results = client.request("SelectSources", [("o", session)], select)
    if response != 0:
        print(f"response {response}", file=out, flush=True)
        return 0

    closed = []
    client.bus.signal_subscribe(DESKTOP, "org.freedesktop.portal.Session", "Closed", session,
                                None, Gio.DBusSignalFlags.NONE,
                                lambda *_: closed.append(1))

    response, results = client.request("Start", [("o", session), ("s", "")], {})
    print(f"response {response}", file=out)
    streams = results.get("streams", [])
    for node, props in streams:
        x, y = props.get("position", ("-", "-"))
        width, height = props.get("size", ("-", "-"))
        print(f"stream {node} {x} {y} {width} {height}", file=out)
    if "restore_token" in results:
        print(f"restore_token {results['restore_token']}", file=out)
    out.flush()
    if response != 0:
        return 0

    if options.frames and streams:
        reply, fds = client.bus.call_with_unix_fd_list_sync(
            DESKTOP, PATH, SCREEN_CAST, "OpenPipeWireRemote",
            GLib.Variant("(oa{sv})", (session, {})), GLib.VariantType("(h)"),
            Gio.DBusCallFlags.NONE, int(options.timeout * 1000), None, None)
        fd = fds.get(reply.unpack()[0])
        # GStreamer's PipeWire source connects through the descriptor, as a sandboxed recorder
        # would: only the streams of this session can be seen through it.
        try:
            pipeline = subprocess.run(
                ["gst-launch-1.0", "-q", "pipewiresrc", f"fd={fd}", f"path={streams[0][0]}",
                 "num-buffers=3", "!", "video/x-raw,format=BGRx", "!", "filesink",
                 f"location={options.frames}"],
                pass_fds=[fd], timeout=options.timeout, capture_output=True, text=True)
        except subprocess.TimeoutExpired:
            print(f"no 3 frames of node {streams[0][0]} within {options.timeout} s",
                  file=sys.stderr)
            return 1
        finally:
            os.close(fd)
        if pipeline.returncode != 0:
            print(pipeline.stdout + pipeline.stderr, file=sys.stderr)
            return 1
        print(f"frames {options.frames}", file=out, flush=True)

    if options.wait_closed:
        if client.wait(lambda: closed):
            print("closed", file=out, flush=True)
        else:
            print(f"no Closed signal within {options.timeout} s", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
