#!/usr/bin/env python3
"""A controller of the module, written from docs/protocol.md alone.

It speaks the control protocol on DIR/vantrel/orvik/.cmd of a tree that
`orvik-run --serve DIR` serves, starts the session on a process, prints the
trace as it comes (standard output) and the module's warnings and errors
(standard error), and ends the session when that process has ended, when
the module asks to stop, or on SIGINT/SIGTERM.

    controller.py DIR PID
        DIR is served already (orvik-run --serve DIR ...); trace PID, the
        process orvik-run holds ("orvik-run: command pid N") or took (-x).

    controller.py --run [--orvik-run PATH] DIR ORVIK-RUN-ARGS...
        start `orvik-run --serve DIR ORVIK-RUN-ARGS...` (for example
        `-- ./hello`), take the pid it prints, trace that, and exit with
        orvik-run's status.

Python 3 and its standard library only.
"""

import argparse
import errno
import os
import select
import signal
import struct
import subprocess
import sys
import threading
import time

# Message types (docs/protocol.md, "Messages").
VNT_START = 0
VNT_EXIT = 1
VNT_OOB_DATA = 2
VNT_TRANSPORT = 4
VNT_REQUEST_EXIT = 13
VNT_TZINFO = 14

MSG_MAX = 4 + 256  # a read buffer that always holds one whole message
TRACE_CHUNK = 65536


def fail(text):
    sys.stderr.write("controller.py: %s\n" % text)
    sys.exit(1)


class Channel:
    """The module's files: .cmd and trace0 under DIR/vantrel/orvik."""

    def __init__(self, root):
        self.cmd = os.open(os.path.join(root, ".cmd"), os.O_RDWR)
        self.trace = os.open(os.path.join(root, "trace0"), os.O_RDONLY)

    def send(self, msg_type, payload=b""):
        # One write is one message; it returns the payload length taken.
        # Never retried: a "short" write was whole.
        return os.write(self.cmd, struct.pack("<I", msg_type) + payload)

    def receive(self):
        """One message (type, payload); None when none is queued (the file is
        non-blocking by then)."""
        try:
            data = os.read(self.cmd, MSG_MAX)
        except BlockingIOError:
            return None
        if len(data) < 4:
            fail("a message of %d bytes from .cmd" % len(data))
        return struct.unpack_from("<I", data)[0], data[4:]

    def read_trace(self):
        """Everything trace0 holds now (b"" when nothing new)."""
        parts = []
        while True:
            data = os.read(self.trace, TRACE_CHUNK)
            if not data:
                return b"".join(parts)
            parts.append(data)

    def close(self):
        # The trace first: closing .cmd after EXIT ends the serving.
        os.close(self.trace)
        os.close(self.cmd)


class ProcessEnd:
    """Tells when a process (not our child) has ended: a pidfd where there
    is one, else its /proc entry."""

    def __init__(self, pid):
        self.pid = pid
        self.fd = None
        try:
            self.fd = os.pidfd_open(pid)
        except ProcessLookupError:
            self.gone = True
            return
        except (AttributeError, OSError):
            pass
        self.gone = False

    def ended(self):
        if self.gone:
            return True
        if self.fd is not None:
            ready, _, _ = select.select([self.fd], [], [], 0)
            self.gone = bool(ready)
            return self.gone
        try:
            with open("/proc/%d/stat" % self.pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            self.gone = state in ("Z", "X")
        except (FileNotFoundError, ProcessLookupError, IndexError):
            self.gone = True
        return self.gone


def tzinfo():
    now = time.localtime()
    name = (now.tm_zone or "UTC").encode()[:63]
    return struct.pack("<q64s", now.tm_gmtoff or 0, name)


def show_oob(payload):
    text = payload.split(b"\0", 1)[0].decode(errors="replace")
    sys.stderr.write(text if text.endswith("\n") else text + "\n")
    sys.stderr.flush()


def control(root, pid, out):
    """Runs one session on pid; returns 0, or 1 when it could not start or
    reported errors."""
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())

    ch = Channel(root)
    msg_type, _ = ch.receive()  # blocking: the first message
    if msg_type != VNT_TRANSPORT:
        fail("expected VNT_TRANSPORT first, got type %d" % msg_type)
    ch.send(VNT_TZINFO, tzinfo())
    ch.send(VNT_START, struct.pack("<ii", pid, 0))
    errors = 0
    while True:  # blocking reads until the answer
        msg_type, payload = ch.receive()
        if msg_type == VNT_OOB_DATA:
            errors += payload.startswith(b"ERROR: ")
            show_oob(payload)
        elif msg_type == VNT_START:
            res = struct.unpack_from("<ii", payload)[1]
            break
    os.set_blocking(ch.cmd, False)
    if res != 0:
        sys.stderr.write("controller.py: the session could not start (res %d)\n" % res)
        errors += 1

    proc = ProcessEnd(pid)
    exit_sent = exited = False
    while not exited:
        select.select([ch.trace], [], [], 0.05)
        if not out.write(ch.read_trace()) and not exit_sent:
            ch.send(VNT_EXIT)  # nobody reads the trace any more: stop
            exit_sent = True
        while True:
            msg = ch.receive()
            if msg is None:
                break
            msg_type, payload = msg
            if msg_type == VNT_OOB_DATA:
                errors += payload.startswith(b"ERROR: ")
                show_oob(payload)
            elif msg_type == VNT_REQUEST_EXIT and not exit_sent:
                ch.send(VNT_EXIT)
                exit_sent = True
            elif msg_type == VNT_EXIT:
                exited = True
        if not exit_sent and (res != 0 or stop.is_set() or proc.ended()):
            ch.send(VNT_EXIT)
            exit_sent = True
    # After the EXIT answer: the rest of the trace, to its end.
    out.write(ch.read_trace())
    ch.close()
    return 1 if errors or out.failed else 0


class Output:
    """Standard output for the trace; a reader that went away (EPIPE) ends
    the tracing, not the controller."""

    def __init__(self):
        self.failed = False

    def write(self, data):
        if self.failed:
            return False
        try:
            sys.stdout.buffer.write(data)
            sys.stdout.buffer.flush()
        except BrokenPipeError:
            self.failed = True
            sys.stderr.write("controller.py: the reader of the trace went away: tracing stopped\n")
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, sys.stdout.fileno())
            os.close(null)
        return not self.failed


def session(root, pid, out):
    try:
        return control(root, pid, out)
    except OSError as e:
        if e.errno not in (errno.ENOTCONN, errno.ENOENT):
            raise
        # orvik-run ended the session itself (a signal), or was not serving.
        sys.stderr.write("controller.py: %s: %s\n" % (root, os.strerror(e.errno)))
        return 1


def run_orvik(orvik_run, dir_, args):
    """Starts orvik-run --serve; returns it and the pid to trace (None when
    it ended first)."""
    proc = subprocess.Popen([orvik_run, "--serve", dir_] + args, stderr=subprocess.PIPE)
    pid = None
    options = args[: args.index("--")] if "--" in args else args
    if "-x" in options[:-1]:
        pid = int(options[options.index("-x") + 1])
    found = threading.Event()
    holder = {}

    def relay_stderr():
        for line in proc.stderr:
            text = line.decode(errors="replace")
            if text.startswith("orvik-run: command pid "):
                holder["pid"] = int(text.split()[-1])
                found.set()
                continue
            sys.stderr.write(text)
            sys.stderr.flush()
        found.set()

    threading.Thread(target=relay_stderr, daemon=True).start()
    root = os.path.join(dir_, "vantrel", "orvik")
    if pid is None:
        found.wait()
        pid = holder.get("pid")
    else:
        # -x: no pid line; the files appear once orvik-run has mounted them.
        while proc.poll() is None and not os.path.exists(os.path.join(root, ".cmd")):
            time.sleep(0.01)
    if proc.poll() is not None and not os.path.exists(os.path.join(root, ".cmd")):
        pid = None
    return proc, pid


def main():
    ap = argparse.ArgumentParser(
        description="Trace a process through the files orvik-run --serve DIR serves.")
    ap.add_argument("--run", action="store_true",
                    help="start orvik-run --serve DIR with the arguments after DIR")
    ap.add_argument("--orvik-run", default=os.environ.get("ORVIK_RUN", "orvik-run"),
                    help="orvik-run to start with --run (default: $ORVIK_RUN or orvik-run)")
    ap.add_argument("dir", help="where orvik-run --serve mounts the module's files")
    ap.add_argument("rest", nargs=argparse.REMAINDER,
                    help="PID; or with --run, orvik-run's arguments")
    a = ap.parse_args()
    root = os.path.join(a.dir, "vantrel", "orvik")
    out = Output()
    if not a.run:
        if len(a.rest) != 1 or not a.rest[0].isdigit():
            ap.error("give DIR and the PID to trace (or --run)")
        return session(root, int(a.rest[0]), out)

    proc, pid = run_orvik(a.orvik_run, a.dir, a.rest)
    if pid is None:
        return proc.wait()
    status = session(root, pid, out)
    code = proc.wait()
    return code if code else status


if __name__ == "__main__":
    sys.exit(main())
