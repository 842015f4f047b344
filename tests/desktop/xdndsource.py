"""A drag source speaking XDND version 5 for the drop tests: it owns XdndSelection, serves the
files as text/uri-list and drags them over a target window.

    xdndsource.py WINDOW MODE X Y PATH...

MODE drop: enter, two positions, drop; prints the target's answers ("status 1", "finished 1").
MODE leave: enter, a position, leave. MODE abandon: enter, a position, then the source ends
without a word, as a crashed one would."""

import select
import sys
import time
import urllib.parse

from Xlib import X, Xatom, display
from Xlib.protocol import event


def main():
    target_id, mode, x, y = int(sys.argv[1], 0), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    paths = sys.argv[5:]
    d = display.Display()
    root = d.screen().root
    atom = lambda name: d.intern_atom(name)
    uri_list = atom("text/uri-list")
    data = "".join("file://" + urllib.parse.quote(p) + "\r\n" for p in paths).encode()
    source = root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
    source.set_selection_owner(atom("XdndSelection"), X.CurrentTime)
    target = d.create_resource_object("window", target_id)
    origin = target.translate_coords(root, 0, 0)

    def send(name, *words):
        words = list(words) + [0] * (5 - len(words))
        message = event.ClientMessage(window=target, client_type=atom(name), data=(32, [source.id] + words[1:]))
        target.send_event(message, event_mask=0)
        d.flush()

    def wait_for(name, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            while d.pending_events():
                e = d.next_event()
                if e.type == X.SelectionRequest:
                    serve(e)
                elif e.type == X.ClientMessage and e.client_type == atom(name):
                    return e.data[1]
            select.select([d], [], [], 0.05)
        raise SystemExit("no %s from the target" % name)

    def serve(e):
        prop = e.property or e.target
        if e.target == uri_list:
            e.requestor.change_property(prop, uri_list, 8, data)
        else:
            prop = X.NONE
        notify = event.SelectionNotify(time=e.time, requestor=e.requestor, selection=e.selection,
                                       target=e.target, property=prop)
        e.requestor.send_event(notify)
        d.flush()

    def position(px, py):
        send("XdndPosition", 0, 0, ((-origin.x + px) << 16) | (-origin.y + py), X.CurrentTime,
             atom("XdndActionCopy"))
        words = wait_for("XdndStatus")
        print("status %d %s" % (words[1] & 1, "copy" if words[4] == atom("XdndActionCopy") else "none"), flush=True)

    send("XdndEnter", 0, 5 << 24, uri_list)
    position(x, y)
    if mode == "abandon":
        return
    if mode == "leave":
        send("XdndLeave")
        return
    position(x + 5, y + 5)
    send("XdndDrop", 0, 0, X.CurrentTime)
    print("finished %d" % (wait_for("XdndFinished")[1] & 1), flush=True)


main()
