#!/usr/bin/env python3
"""The soak: several ackSweep runs on one log for a given time, under a
nemesis, with a ledger of everything each producer wrote and each run read,
checked at the end.

Each slot is a producer that feeds one run at a time through a pipe of its
own; when the run ends (a stop, a kill), the input it left unread goes to
the slot's next run, as it would stay in a shared pipe.  The nemesis
rotates the log (by rename and by logrotate with the shipped snippet),
removes and replaces the log and its directory, sends stop signals, other
signals and kills at random moments, and stalls or closes a run's standard
output.  At the end every producer closes its pipe, the last runs read to
the end of their input, and the checker reads every log file (those that
still have a name, and those the nemesis removed, which it held open):

- every whole line a run read is in some log file, each chunk whole
  (lines of up to 2047 bytes never torn);
- every removed file has its located record in a file that had a name
  (not in a file written after the nemesis took its name away);
- nothing is removed that no marker named;
- every marker read has one record of its kind: exactly one when its run
  read on to the end of its input or traced it, at most one otherwise;
- no record for a marker not read;
- no read after a stop: a run stopped never read input that its producer
  wrote after the stop's handler ran (the signal no longer pending);
- every run ends by its input's end, the stop it got, or its kill.

Then, where root allows (and /dev/fuse and libfuse3 are there; else it
says so in one line and skips), a power-cut phase for a fifth of the time:
a durable build whose log and pending directory lie on crashfs, the
file system that drops on unmount what was not synced.  Cut after cut,
a few runs are fed markers, all are killed at a random moment and crashfs
is unmounted; then, on what the disk kept, every pending file that is gone
must have its located record in a log file by its path, and nothing is
gone that no marker named.

usage: tests/soak.py [--seconds N] [--slots N] [--seed N] [--build DIR]
It builds the program (and, for the power cuts, a durable one in DIR-powercut
with crashfs) with its paths in a scratch tree of its own (from the
build directory, build/soak by default), prints its totals and every
violation with the seed that reproduces the nemesis, and exits 1 if there
was one.  Timing is the machine's: the same seed gives the same nemesis
choices, not the same interleaving.
"""

import argparse
import array
import ctypes
import errno
import fcntl
import gzip
import hashlib
import os
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import threading
import time

CHUNK_MAX = 2047
ETB = b"\x17"
F_SETPIPE_SZ = 1031
FIONREAD = 0x541B
STOPS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
# Caught (SIGALRM, the tick) or ignored by default: none may change a run.
OTHERS = (signal.SIGALRM, signal.SIGWINCH, signal.SIGCHLD, signal.SIGURG, signal.SIGCONT)
# Plain text that holds none of the ids below.
ALPHABET = b"acdfghijklmnopqrsuvwxyz0123456789 "
TEXT = bytes(ALPHABET[i % len(ALPHABET)] for i in range(256))

# The ids that begin every line, every later chunk of a long line and
# every marker name: slot, line number, and the chunk's number.
ID = re.compile(rb"P(\d+)\.(\d+):|Q(\d+)\.(\d+)/(\d+):|\x17M(\d+)X(\d+)([FND])")
STAMP = rb"\d\d/\d\d/\d{4} \d\d:\d\d:\d\d "
RECORD = re.compile(
    STAMP + rb"(?:File \S+/M(\d+)X(\d+)[FND] (located\. Sending ACK\n|NOT valid\n)"
    rb"|Error -1 \(err=[^)]*\) Unable to stat \S+/M(\d+)X(\d+)[FND]\. File NOT found\.\n"
    rb"|Unable to delete file \S+/M(\d+)X(\d+)[FND]\.Error:)"
)
LOCATED, NOTFOUND, NOTVALID, NOTREMOVED = 1, 2, 4, 8
KINDBIT = {b"F": LOCATED, b"N": NOTFOUND, b"D": NOTVALID}


class Run:
    """One ackSweep process of a slot, and what it read."""

    def __init__(self, slot, index, start):
        self.slot, self.index, self.start = slot, index, start
        self.written = 0  # bytes written into its pipe
        self.read = None  # bytes it read, once it ended
        self.stop = None  # the stop signal sent
        self.taken = None  # bytes written when the stop was seen taken
        self.killed = False
        self.status = None
        self.lossy = False
        self.out_mode = None
        self.trace = bytearray()
        self.proc = None


class Slot:
    def __init__(self, number, rng, soak):
        self.n, self.rng, self.soak = number, rng, soak
        self.stream = bytearray()  # everything the producer made, in order
        self.lines = array.array("Q")  # offset of each line
        self.kinds = bytearray()  # b"P", b"F", b"N", b"D" per line
        self.parts = array.array("H")  # chunks per line
        self.sent = 0  # stream offset of the next byte to write
        self.lock = threading.Lock()
        self.runs = []
        self.run = None
        self.closing = False

    def runs_at(self, off):
        """The run that read the byte at off, and the one before."""
        import bisect
        i = bisect.bisect_right(self.starts, off) - 1
        return [self.runs[j] for j in (i - 1, i) if j >= 0]

    def make_lines(self, count):
        rng, n = self.rng, self.n
        for _ in range(count):
            seq = len(self.lines)
            self.lines.append(len(self.stream))
            r = rng.random()
            if r < 0.25:
                kind = rng.choices((b"F", b"N", b"D"), weights=(70, 20, 10))[0]
                name = b"M%dX%d%s" % (n, seq, kind)
                path = os.path.join(self.soak.pend, name.decode())
                if kind == b"F":
                    with open(path, "wb"):
                        pass
                elif kind == b"D":
                    os.mkdir(path)
                line = ETB + name + (b" done" if rng.random() < 0.3 else b"") + b"\n"
                self.kinds.extend(kind)
            else:
                head = b"P%d.%d:" % (n, seq)
                if r < 0.28:
                    size = rng.randint(CHUNK_MAX + 1, 3 * CHUNK_MAX + 500)
                else:
                    size = rng.randint(len(head) + 1, 120 if r < 0.97 else CHUNK_MAX)
                body = bytearray(head)
                part = 1
                while len(body) < size - 1:
                    if len(body) == part * CHUNK_MAX:
                        body += b"Q%d.%d/%d:" % (n, seq, part)
                        part += 1
                    room = min(size - 1, part * CHUNK_MAX) - len(body)
                    body += rng.randbytes(max(room, 0)).translate(TEXT)
                line = bytes(body) + b"\n"
                self.kinds.extend(b"P")
            # The chunks that carry an id; a line feed alone past the last
            # one is not looked for.
            self.parts.append(line.count(b"Q%d.%d/" % (n, seq)) + 1)
            self.stream += line

    def start_run(self):
        run = Run(self, len(self.runs), self.sent)
        r, w = os.pipe()
        out_r, out_w = os.pipe()
        fcntl.fcntl(out_r, F_SETPIPE_SZ, 4096)
        err = open(os.path.join(self.soak.work, "err.%d.%d" % (self.n, run.index)), "wb+")
        run.err = err
        # A stop signal ignored at start stays ignored (nohup, a background
        # job): each run starts with all three at their default.
        run.proc = subprocess.Popen(["env", "--default-signal=HUP,INT,TERM", self.soak.bin],
                                    stdin=r, stdout=out_w, stderr=err, close_fds=True)
        os.close(out_w)
        run.pipe_r, run.pipe_w = r, w
        os.set_blocking(w, False)
        run.out_mode = self.rng.choices(("drain", "stall", "close"), weights=(60, 25, 15))[0]
        run.reader = threading.Thread(target=read_trace, args=(run, out_r, random.Random(self.rng.random())))
        run.reader.start()
        self.runs.append(run)
        self.run = run

    def end_run(self, run):
        """The run has ended: what it left in its pipe goes to the next."""
        run.status = run.proc.returncode
        left = array.array("i", [0])
        fcntl.ioctl(run.pipe_r, FIONREAD, left)
        run.read = run.written - left[0]
        os.close(run.pipe_r)
        os.close(run.pipe_w)
        run.reader.join()
        run.err.seek(0)
        text = run.err.read()
        run.err.close()
        run.lossy = run.status == 255 or b"bytes lost" in text
        self.sent = run.start + run.read

    def feed(self, deadline):
        try:
            self.produce(deadline)
        except Exception:  # a fault of the soak itself fails it, loudly
            import traceback
            self.soak.violations.append("the soak's slot %d failed: %s" % (self.n, traceback.format_exc()))
            for run in self.runs:
                if run.proc.poll() is None:
                    run.proc.kill()
                    run.proc.wait()
                if run.read is None:
                    run.read = 0

    def produce(self, deadline):
        """The producer: bursts of lines with pauses, into run after run."""
        rng = self.rng
        self.start_run()
        while True:
            run = self.run
            if run.proc.poll() is not None:
                with self.lock:
                    self.end_run(run)
                    if self.closing:
                        return
                    self.start_run()
                continue
            if time.monotonic() >= deadline and not self.closing:
                self.closing = True
            at = run.start + run.written
            if self.closing:
                if at == len(self.stream):
                    os.close(run.pipe_w)
                    run.pipe_w = os.open("/dev/null", os.O_WRONLY)  # closed again at its end
                    run.proc.wait()
                    continue
            elif at == len(self.stream):
                # Held to its rate, so that a long soak's ledger fits in memory.
                if len(self.stream) > self.soak.args.rate * (time.monotonic() - self.soak.began):
                    time.sleep(0.02)
                    continue
                self.make_lines(rng.randint(1, 20))
            with self.lock:
                try:
                    n = os.write(run.pipe_w, self.stream[at:at + 65536])
                    run.written += n
                except BlockingIOError:
                    n = 0
            if n == 0 or rng.random() < 0.5:
                time.sleep(rng.random() * 0.03)


def read_trace(run, fd, rng):
    """Standard output of a run: read on, stalled now and then, or closed."""
    closes_at = time.monotonic() + rng.random() * 3 if run.out_mode == "close" else None
    # poll, not select: what the nemesis holds open takes the low numbers.
    waiter = select.poll()
    waiter.register(fd, select.POLLIN)
    while True:
        if closes_at is not None and time.monotonic() >= closes_at:
            break
        if run.out_mode == "stall" and not run.slot.closing and rng.random() < 0.3:
            time.sleep(rng.random() * 1.5)
        try:
            if not waiter.poll(50):
                if run.proc.poll() is not None:
                    break
                continue
            data = os.read(fd, 65536)
        except OSError:
            break
        if not data:
            break
        run.trace += data
    os.close(fd)


def pending_signals(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            text = f.read()
    except OSError:
        return None
    fields = dict(line.split(":\t", 1) for line in text.splitlines() if ":\t" in line)
    if fields.get("State", "").startswith("Z"):
        return None
    return (int(fields["ShdPnd"], 16) | int(fields["SigPnd"], 16), int(fields["SigCgt"], 16),
            int(fields["SigIgn"], 16))


class Soak:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.root = args.root
        self.logs = os.path.join(self.root, "logs")
        self.log = os.path.join(self.logs, "ack.log")
        self.pend = os.path.join(self.root, "pend")
        self.work = os.path.join(self.root, "work")
        self.gone = os.path.join(self.root, "gone")
        self.held = []  # (descriptor, size when its name went, what it was)
        self.counts = {}
        self.violations = []

    def count(self, what, n=1):
        self.counts[what] = self.counts.get(what, 0) + n

    def setup(self):
        shutil.rmtree(self.root, ignore_errors=True)
        for d in (self.logs, self.pend, self.work, self.gone):
            os.makedirs(d)
        self.decoys = ["DECOY%d" % i for i in range(50)]
        for d in self.decoys:
            open(os.path.join(self.pend, d), "w").close()
        with open(self.args.snippet) as f:
            conf = f.read().replace("@ACKSWEEP_ACKLOG@", self.log)
        conf = re.sub(r"rotate \d+", "rotate 1000000", conf)
        self.rotconf = os.path.join(self.work, "logrotate.conf")
        with open(self.rotconf, "w") as f:
            f.write(conf)

    def hold(self, path, what):
        try:
            fd = os.open(path, os.O_RDONLY)
        except OSError:
            return None
        self.held.append([fd, None, what])
        return self.held[-1]

    def nemesis(self, deadline):
        rng = self.rng
        actions = [
            (self.stop, 15), (self.other, 30), (self.kill, 2), (self.rename_log, 8),
            (self.logrotate, 4), (self.remove_log, 6), (self.replace_log, 5),
            (self.replace_dir, 2), (self.remove_dir, 2),
        ]
        funcs, weights = zip(*actions)
        n = 0
        while time.monotonic() < deadline:
            time.sleep(rng.random() * 0.15)
            rng.choices(funcs, weights)[0](rng)
            n += 1

    def slot_run(self, rng):
        slot = self.slots[rng.randrange(len(self.slots))]
        return slot, slot.run

    def stop(self, rng):
        slot, run = self.slot_run(rng)
        sig = rng.choice(STOPS)
        with slot.lock:
            if run is not slot.run or run.stop or run.killed or run.proc.poll() is not None:
                return
            # Until env has set it to its default, the signal may still be
            # ignored as the soak's own is (nohup, a background job): it
            # would be no stop.  It is never ignored again after that.
            state = pending_signals(run.proc.pid)
            if state is None or (state[2] >> (sig - 1)) & 1:
                return
            run.proc.send_signal(sig)
            run.stop = sig
        self.count("stops")
        # Seen taken once it is no longer pending: its handler has run.
        for _ in range(20000):
            with slot.lock:
                state = pending_signals(run.proc.pid) if run.proc.returncode is None else None
                if state is None or not (state[0] >> (sig - 1)) & 1:
                    run.taken = run.written
                    return
            time.sleep(0.0002)
        self.violations.append("slot %d run %d: stop %s still pending after 4 s" % (
            slot.n, run.index, signal.Signals(sig).name))

    def other(self, rng):
        slot, run = self.slot_run(rng)
        sig = rng.choice(OTHERS)
        with slot.lock:
            if run.proc.poll() is not None:
                return
            state = pending_signals(run.proc.pid)
            # Until its handler is there, the tick's signal would end it.
            if state is None or (sig == signal.SIGALRM and not (state[1] >> (sig - 1)) & 1):
                return
            run.proc.send_signal(sig)
        self.count("other signals")

    def kill(self, rng):
        slot, run = self.slot_run(rng)
        with slot.lock:
            if run.proc.poll() is not None or run.stop:
                return
            run.killed = True
            run.proc.kill()
        self.count("kills")

    def rename_log(self, rng):
        try:
            os.rename(self.log, "%s.r%d" % (self.log, self.counts.get("renames", 0)))
            self.count("renames")
        except FileNotFoundError:
            pass

    def logrotate(self, rng):
        # The file that the rotation compresses and removes is held first.
        held = self.hold(self.log + ".1", "compressed by logrotate")
        subprocess.run(["logrotate", "-f", "-s", os.path.join(self.work, "state"), self.rotconf],
                       check=False, stderr=subprocess.DEVNULL)
        if held is not None:
            held[1] = os.fstat(held[0]).st_size if not os.path.exists(self.log + ".1") or \
                os.stat(self.log + ".1").st_ino != os.fstat(held[0]).st_ino else None
            if held[1] is None:
                os.close(held[0])
                self.held.remove(held)
        self.count("logrotate runs")

    def remove_log(self, rng):
        held = self.hold(self.log, "removed")
        if held is None:
            return
        os.unlink(self.log)
        held[1] = os.fstat(held[0]).st_size
        self.count("log removals")

    def replace_log(self, rng):
        held = self.hold(self.log, "replaced")
        new = self.log + ".new"
        open(new, "w").close()
        os.rename(new, self.log)
        if held is not None:
            held[1] = os.fstat(held[0]).st_size
        self.count("log replacements")

    def replace_dir(self, rng):
        n = self.counts.get("directory replacements", 0)
        os.rename(self.logs, os.path.join(self.gone, "logs.%d" % n))
        os.mkdir(self.logs)
        self.count("directory replacements")

    def remove_dir(self, rng):
        trash = os.path.join(self.root, "trash")
        os.rename(self.logs, trash)
        os.mkdir(self.logs)
        for name in os.listdir(trash):
            held = self.hold(os.path.join(trash, name), "in a removed directory")
            if held is not None:
                held[1] = -1  # sized once removed
        shutil.rmtree(trash)
        for held in self.held:
            if held[1] == -1:
                held[1] = os.fstat(held[0]).st_size
        self.count("directory removals")

    def go(self, report=True):
        self.setup()
        self.began = time.monotonic()
        deadline = self.began + self.args.seconds
        self.slots = [Slot(i, random.Random(self.rng.random()), self) for i in range(self.args.slots)]
        threads = [threading.Thread(target=s.feed, args=(deadline,)) for s in self.slots]
        for t in threads:
            t.start()
        time.sleep(0.2)
        self.nemesis(deadline)
        for t in threads:
            t.join(120)
            if t.is_alive():
                self.violations.append("a slot's last run did not end at its input's end")
                for s in self.slots:
                    if s.run and s.run.proc.poll() is None:
                        s.run.proc.kill()
                t.join()
        self.check()
        if report:
            self.report()

    # The check.

    def files(self):
        """Every log file: (bytes, size at which it lost its name or None)."""
        out = []
        for top in (self.logs, self.gone):
            for d, _, names in os.walk(top):
                for name in names:
                    path = os.path.join(d, name)
                    opener = gzip.open if name.endswith(".gz") else open
                    with opener(path, "rb") as f:
                        out.append((f.read(), None, path))
        for fd, size, what in self.held:
            data = b""
            os.lseek(fd, 0, os.SEEK_SET)
            while chunk := os.read(fd, 1 << 20):
                data += chunk
            os.close(fd)
            out.append((data, size, what))
        return out

    def check(self):
        v = self.violations
        slots = self.slots
        named = [bytearray(len(s.lines)) for s in slots]
        unnamed = [bytearray(len(s.lines)) for s in slots]
        late = [bytearray(len(s.lines)) for s in slots]
        kinds = [bytearray(len(s.lines)) for s in slots]
        found = [bytearray(len(s.lines)) for s in slots]
        torn = []
        for s in slots:
            s.starts = [r.start for r in s.runs]
        for data, lost_at, what in self.files():
            self.count("log bytes", len(data))
            ids = list(ID.finditer(data))
            for i, m in enumerate(ids):
                start = m.start()
                lf = data.find(b"\n", start)
                end = len(data) if lf < 0 else lf + 1
                if i + 1 < len(ids):
                    end = min(end, ids[i + 1].start())
                if m.group(1):
                    n, seq, part = int(m.group(1)), int(m.group(2)), 0
                elif m.group(3):
                    n, seq, part = int(m.group(3)), int(m.group(4)), int(m.group(5))
                else:
                    n, seq, part = int(m.group(6)), int(m.group(7)), 0
                s = slots[n]
                off = s.lines[seq] + part * CHUNK_MAX
                line_end = s.lines[seq + 1] if seq + 1 < len(s.lines) else len(s.stream)
                want = bytes(s.stream[off:min(off + CHUNK_MAX, line_end)])
                seg = data[start:end]
                if seg == want or (not want.endswith(b"\n") and seg.startswith(want)):
                    found[n][seq] = min(255, found[n][seq] + 1)
                elif not (want.startswith(seg) and not seg.endswith(b"\n")) and \
                        not self.cut(s, seq, part, seg, want):
                    torn.append((n, seq, part, what, start, seg[:80], want[:80]))
                # else: a line cut by a stop; its rest went to the slot's next run
            for m in RECORD.finditer(data):
                g = [x for x in m.groups() if x is not None]
                n, seq = int(g[0]), int(g[1])
                text = m.group(0)
                bit = (LOCATED if b"located" in text else NOTVALID if b"NOT valid" in text
                       else NOTFOUND if b"NOT found" in text else NOTREMOVED)
                kinds[n][seq] |= bit
                if bit == NOTREMOVED:
                    continue
                if lost_at is None:
                    named[n][seq] = min(255, named[n][seq] + 1)
                else:
                    unnamed[n][seq] = min(255, unnamed[n][seq] + 1)
                    if bit == LOCATED and m.start() >= lost_at:
                        late[n][seq] = 1
        for t in torn:
            v.append("slot %d line %d chunk %d torn in %s at %d: %r, not %r" % t)
        present = set(os.listdir(self.pend))
        for d in self.decoys:
            if d not in present:
                v.append("%s removed, which no marker named" % d)
        for s in slots:
            self.check_slot(s, named[s.n], unnamed[s.n], late[s.n], kinds[s.n], found[s.n], present)

    def cut(self, s, seq, part, seg, want):
        """Whether seg is the piece of a line that a run read up to its
        end (a stop, a kill), followed by another writer's piece."""
        c = 0
        while c < min(len(seg), len(want)) and seg[c] == want[c]:
            c += 1
        off = s.lines[seq] + part * CHUNK_MAX
        for run in s.runs_at(off):
            if run.killed or run.start + run.read == off + c:
                return True
        return False

    def check_slot(self, s, named, unnamed, late, kinds, found, present):
        v = self.violations
        n = s.n
        owner = [None] * len(s.lines)
        runs = s.runs
        for run in runs:
            self.count("runs")
            self.count("bytes read", run.read)
            where = "slot %d run %d (pid %d)" % (n, run.index, run.proc.pid)
            st = run.status
            if run.killed:
                ok = st == -signal.SIGKILL or (st is not None and st <= 0)
            elif run.stop:
                ok = st in (-run.stop, 255)
            elif st == 255 and run.read == 0 and run.trace.startswith(b"Unable to open "):
                # Started in the moment the nemesis swapped the log's directory.
                ok = True
                self.count("runs that could not open the log")
            else:
                ok = st in (0, 255) and run is runs[-1]
            if not ok:
                v.append("%s ended with status %s (stop %s, killed %s)" % (where, st, run.stop, run.killed))
            if run.lossy:
                self.count("runs that lost log bytes")
            if run.stop and run.taken is not None and run.read > run.taken:
                v.append("%s read %d bytes after its stop %s was taken (read %d, written %d when taken)" % (
                    where, run.read - run.taken, signal.Signals(run.stop).name, run.read, run.taken))
            traced = set(int(m.group(1)) for m in re.finditer(rb"/M%dX(\d+)[FND]\n" % n, bytes(run.trace)))
            run.traced = traced
        # The run that read each whole line.
        import bisect
        starts = [r.start for r in runs]
        for seq in range(len(s.lines)):
            off = s.lines[seq]
            end = s.lines[seq + 1] if seq + 1 < len(s.lines) else len(s.stream)
            i = bisect.bisect_right(starts, off) - 1
            if i >= 0 and end <= runs[i].start + runs[i].read:
                owner[seq] = runs[i]
        for seq in range(len(s.lines)):
            kind = bytes(s.kinds[seq:seq + 1])
            run = owner[seq]
            clean = run is not None and not run.killed and not run.lossy
            name = "M%dX%d%s" % (n, seq, kind.decode())
            if kind == b"P":
                self.count("lines")
                if clean and found[seq] < s.parts[seq]:
                    v.append("slot %d line %d, read by run %d, is not whole in any log file" % (n, seq, run.index))
                continue
            self.count("markers")
            settled = named[seq] if named[seq] else min(unnamed[seq], 1)
            where = "slot %d marker %s" % (n, name)
            if run is None:
                if kinds[seq]:
                    v.append("%s has a record but was never read whole" % where)
                if kind == b"F" and name not in present:
                    v.append("%s removed but never read whole" % where)
                continue
            self.count("markers read")
            where += " (run %d)" % run.index
            if named[seq] > 1:
                v.append("%s has %d records in log files with a name" % (where, named[seq]))
            want = KINDBIT[kind]
            if kinds[seq] & ~(want | (NOTREMOVED if want == LOCATED else 0)):
                v.append("%s has a record of the wrong kind (%d)" % (where, kinds[seq]))
            must = clean and (run.stop is None or seq in run.traced)
            if must and settled != 1:
                v.append("%s has %d records, not one" % (where, settled))
            if settled > 1:
                v.append("%s settled %d times" % (where, settled))
            if kind == b"F" and name not in present:
                self.count("removals")
                if not named[seq] and (not unnamed[seq] or late[seq]):
                    v.append("%s removed, its located record in no file that had a name" % where)
            elif kind == b"F" and kinds[seq] & LOCATED and not kinds[seq] & NOTREMOVED and clean and named[seq]:
                v.append("%s has its located record but stays pending" % where)

    def report(self):
        for k in sorted(self.counts):
            print("soak: %s: %d" % (k, self.counts[k]))
        for line in self.violations:
            print("soak: VIOLATION: %s" % line)
        print("soak: %d violations (seed %d, %d s and %d s of power cuts, %d slots; tree %s)" % (
            len(self.violations), self.args.seed, self.args.seconds, self.args.cut_seconds,
            self.args.slots, self.root))


class PowerCut:
    """The power-cut phase: cut after cut on crashfs, checked on the disk."""

    FILES = 400  # pending files a cut, named by markers
    DECOYS = 20

    def __init__(self, soak, bin, crashfs):
        self.soak, self.bin, self.crashfs = soak, bin, crashfs
        self.root = soak.root + "-powercut"
        self.disk = os.path.join(self.root, "disk")
        self.mnt = os.path.join(self.root, "mnt")
        self.libc = ctypes.CDLL(None, use_errno=True)

    def private_mounts(self):
        """The mounts in a namespace of this process's own (no thread is
        left by now), so that none outlives it."""
        CLONE_NEWNS, MS_REC, MS_PRIVATE = 0x20000, 0x4000, 1 << 18
        if self.libc.unshare(CLONE_NEWNS) != 0 or \
                self.libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) != 0:
            return os.strerror(ctypes.get_errno())
        return None

    def mount(self):
        os.mkdir(self.mnt)
        r, w = os.pipe()
        fs = subprocess.Popen([self.crashfs, self.disk, self.mnt, str(w)], pass_fds=(w,))
        os.close(w)
        ready = os.read(r, 1)
        os.close(r)
        if not ready:
            fs.wait()
            return None
        return fs

    def cut(self, fs):
        if self.libc.umount2(self.mnt.encode(), 0) != 0:
            err = os.strerror(ctypes.get_errno())
            self.libc.umount2(self.mnt.encode(), 2)  # MNT_DETACH
            fs.kill()
            fs.wait()
            return "umount %s: %s" % (self.mnt, err)
        if fs.wait() != 0:
            return "crashfs could not play the cut, status %d" % fs.returncode
        os.rmdir(self.mnt)
        return None

    def trial(self, number):
        """One cut: a fresh disk, runs fed markers, killed, the cut, the check."""
        soak = self.soak
        # Its choices come from the soak's seed and its number alone.
        seed = soak.args.seed
        trng = random.Random("%d/%d" % (seed, number))
        shutil.rmtree(self.root, ignore_errors=True)
        for d in ("logs", "pend"):
            os.makedirs(os.path.join(self.disk, d))
        names = ["C%dX%dF" % (number, i) for i in range(self.FILES)]
        decoys = ["DECOY%d" % i for i in range(self.DECOYS)]
        for name in names + decoys:
            open(os.path.join(self.disk, "pend", name), "w").close()
        fs = self.mount()
        if fs is None:
            soak.violations.append("power cut %d of seed %d: crashfs ended before it was mounted" % (number, seed))
            return
        runs = []
        for _ in range(trng.randint(1, 3)):
            r, w = os.pipe()
            proc = subprocess.Popen([self.bin], stdin=r, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, close_fds=True)
            os.close(r)
            runs.append((proc, w))
        # Markers for some of the files, dealt out among the runs in
        # batches, with plain lines between; the cut comes at a random
        # moment, in the middle of the removals as often as not.
        sent = set()
        cut_at = time.monotonic() + trng.random() * 0.4
        order = names[:]
        trng.shuffle(order)
        order = order[:trng.randint(1, len(order))]
        i = 0
        while time.monotonic() < cut_at and i < len(order):
            proc, w = trng.choice(runs)
            batch = order[i:i + trng.randint(1, 20)]
            data = b"".join(b"line %d of the stream\n" % trng.randrange(1000) +
                            ETB + n.encode() + b"\n" for n in batch)
            try:
                os.write(w, data)
            except OSError:
                pass
            sent.update(batch)
            i += len(batch)
            time.sleep(trng.random() * 0.01)
        time.sleep(trng.random() * 0.002)
        for proc, w in runs:
            proc.kill()
        for proc, w in runs:
            proc.wait()
            os.close(w)
        why = self.cut(fs)
        if why is not None:
            soak.violations.append("power cut %d of seed %d: %s" % (number, seed, why))
            return
        soak.count("power cuts")
        # What the disk kept at the log's path.
        record = re.compile(STAMP + rb"File " + re.escape(os.path.join(self.mnt, "pend").encode()) +
                            rb"/(C\d+X\d+F) located\. Sending ACK\n")
        try:
            with open(os.path.join(self.disk, "logs", "ack.log"), "rb") as f:
                log = f.read()
        except FileNotFoundError:
            log = b""
        located = set(m.group(1).decode() for m in record.finditer(log))
        present = set(os.listdir(os.path.join(self.disk, "pend")))
        for name in names + decoys:
            if name in present:
                continue
            soak.count("power-cut removals checked")
            if name not in sent:
                soak.violations.append("power cut %d of seed %d: %s removed, which no marker named" % (
                    number, seed, name))
            elif name not in located:
                soak.violations.append("power cut %d of seed %d: %s removed, its located record "
                                       "not in the log after the cut" % (number, seed, name))

    def go(self, seconds):
        why = self.private_mounts()
        if why is not None:
            print("soak: power cuts skipped: private mounts: %s" % why)
            return
        deadline = time.monotonic() + seconds
        number = 0
        while time.monotonic() < deadline:
            self.trial(number)
            number += 1
        shutil.rmtree(self.root, ignore_errors=True)


def powercut_skip():
    """Why the power-cut phase cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root to mount the power-cut file system"
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "/dev/fuse: not there or not usable"
    if subprocess.run(["pkg-config", "--exists", "fuse3"], stderr=subprocess.DEVNULL).returncode != 0:
        return "no libfuse3 (libfuse3-dev and pkg-config; bash .ci/deps installs them)"
    return None


def build_powercut(src, bdir, root):
    """The durable build with its paths on crashfs's mount point, and crashfs."""
    mnt = root + "-powercut/mnt"
    for cmd in (["cmake", "-S", src, "-B", bdir, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                 "-DBUILD_TESTING=OFF", "-DACKSWEEP_DURABLE=ON",
                 "-DACKSWEEP_ACKLOG=%s/logs/ack.log" % mnt, "-DACKSWEEP_PENDDIR=%s/pend" % mnt],
                ["cmake", "--build", bdir, "--target", "ackSweep"]):
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            sys.exit(done.stdout.decode(errors="replace") + "soak: the durable build failed")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "fuse3"], stdout=subprocess.PIPE,
                           check=True).stdout.decode().split()
    crashfs = os.path.join(bdir, "crashfs")
    done = subprocess.run(["c++", "-std=c++20", "-O2", "-DFUSE_USE_VERSION=31", "-o", crashfs,
                           os.path.join(src, "tests", "crashfs.cpp")] + flags,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        sys.exit(done.stdout.decode(errors="replace") + "soak: crashfs failed to build")
    return os.path.join(bdir, "ackSweep"), crashfs


def build(src, bdir, root):
    # Its paths lie in /tmp, which configure warns of for the service.
    for cmd in (["cmake", "-S", src, "-B", bdir, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                 "-DBUILD_TESTING=OFF", "-DACKSWEEP_ACKLOG=%s/logs/ack.log" % root,
                 "-DACKSWEEP_PENDDIR=%s/pend" % root],
                ["cmake", "--build", bdir, "--target", "ackSweep"]):
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            sys.exit(done.stdout.decode(errors="replace") + "soak: the build failed")
    return os.path.join(bdir, "ackSweep")


def main():
    src = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seconds", type=int, default=60)
    p.add_argument("--slots", type=int, default=min(4, max(2, os.cpu_count() or 2)))
    p.add_argument("--rate", type=int, default=40000, help="bytes a second per producer")
    p.add_argument("--seed", type=int, default=int.from_bytes(os.urandom(4), "big"))
    p.add_argument("--build", default=os.path.join(src, "build", "soak"))
    args = p.parse_args()
    bdir = os.path.abspath(args.build)
    tag = hashlib.sha1(bdir.encode()).hexdigest()[:10]
    args.root = "/tmp/ackSweep-soak-" + tag
    args.snippet = os.path.join(src, "packaging", "logrotate.in")
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    # What the nemesis removes stays open until the check: a descriptor a
    # second or so, more than a default limit of 1024 over half an hour.
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 1 << 16)), hard))
    skip = powercut_skip()
    # The power cuts take a fifth of the time, the rest the first phase.
    args.cut_seconds = 0 if skip else max(1, args.seconds // 5)
    soak = Soak(args)
    soak.bin = build(src, bdir, args.root)
    if not skip:
        cut_bin, crashfs = build_powercut(src, bdir + "-powercut", args.root)
    args.seconds -= args.cut_seconds
    print("soak: seed %d, %d s, %d slots, %s" % (args.seed, args.seconds, args.slots, soak.bin), flush=True)
    soak.go(report=False)
    if skip:
        print("soak: power cuts skipped: %s" % skip)
    else:
        print("soak: power cuts for %d s, %s on %s" % (args.cut_seconds, cut_bin, crashfs), flush=True)
        PowerCut(soak, cut_bin, crashfs).go(args.cut_seconds)
    soak.report()
    sys.exit(1 if soak.violations else 0)


if __name__ == "__main__":
    main()
