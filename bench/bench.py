#!/usr/bin/env python3
"""ackSweep against the floors of its work, measured in one run.

Each case runs ackSweep (A) and its floors (B, C ...) in alternation,
A B A B ... (A B C A B C ... where a case has two), after one warm-up round, and
prints for each floor the median ratio A/B of wall time with its minimum
and maximum, and the peak resident memory of both.  Nothing here asserts
a timing; the output is checked byte for byte instead.
"""

import argparse
import os
import re
import random
import shutil
import statistics
import subprocess
import sys
import time

ETB = b"\x17"


def log_like_lines(rng, size):
    """About size bytes of short log-like lines (40-120 bytes), no markers."""
    words = [b"job", b"queue", b"worker", b"ok", b"retry", b"GET", b"PUT", b"/api/v1/items",
             b"status=200", b"status=503", b"latency_ms=", b"user=", b"host=node", b"INFO", b"WARN"]
    block = bytearray()
    while len(block) < min(size, 4 << 20):
        line = bytearray(b"2026-12-18 09:%02d:%02d " % (rng.randrange(60), rng.randrange(60)))
        target = rng.randrange(40, 121)
        while len(line) < target - 1:
            line += rng.choice(words) + b"%d " % rng.randrange(100000)
        block += line[:target - 1] + b"\n"
    out = bytes(block) * (size // len(block) + 1)
    return out[:out.rindex(b"\n", 0, size) + 1]


def make_inputs(root, quick):
    rng = random.Random(2026)
    sizes = dict(a=8 << 20, a_small=1 << 20, b=3000, c=4 << 20, d=2 << 20) if quick else \
        dict(a=500 << 20, a_small=1 << 20, b=100000, c=200 << 20, d=50 << 20)
    inputs = {}
    inputs["a"] = log_like_lines(rng, sizes["a"])
    inputs["a_small"] = inputs["a"][:sizes["a_small"]]
    inputs["b"] = b"".join(ETB + b"P%06d\n" % i for i in range(sizes["b"]))
    inputs["c"] = (b"one-long-line-without-a-line-feed " * (sizes["c"] // 34 + 1))[:sizes["c"]]
    lines = log_like_lines(rng, sizes["d"]).split(b"\n")[:-1]
    d_files = []
    for i in range(0, len(lines), 100):
        name = b"M%06d" % i
        lines[i] = ETB + name
        if (i // 100) % 2 == 0:
            d_files.append(name.decode())
    inputs["d"] = b"\n".join(lines) + b"\n"
    inputs["empty"] = b""
    inputs["ten"] = b"".join(b"job %d\n" % i + ETB + b"T%06d\n" % i for i in range(10))
    paths = {}
    os.makedirs(os.path.join(root, "inputs"), exist_ok=True)
    for key, data in inputs.items():
        paths[key] = os.path.join(root, "inputs", key)
        with open(paths[key], "wb") as f:
            f.write(data)
    files = dict(b=["P%06d" % i for i in range(sizes["b"])], d=d_files)
    return paths, files


def fresh_pending(pend, names):
    shutil.rmtree(pend, ignore_errors=True)
    os.mkdir(pend)
    for name in names:
        os.close(os.open(os.path.join(pend, name), os.O_WRONLY | os.O_CREAT, 0o644))


def timed(ctx, argv, stdin_path, stdout_path, feed=False, refuse_pipe_size=False, times=1):
    """Wall seconds and peak resident KiB of one run; with feed, stdin_path
    reaches the command through cat and a pipe, and with refuse_pipe_size
    the command cannot change that pipe's capacity (it stays at 64 KiB);
    with times, of that many runs one after the other."""
    os.sync()  # write-back left over from the run before must not land in this one
    launcher = [ctx.args.runrss] + (["--feed", shutil.which("cat")] if feed else []) + \
        (["--refuse-pipe-size"] if refuse_pipe_size else []) + \
        (["--times", str(times)] if times > 1 else [])
    out = subprocess.run(launcher + [stdin_path, stdout_path] + argv,
                         check=True, capture_output=True, text=True).stdout.split()
    if out[2] != "0":
        sys.exit("%s exited with %s" % (argv[0], out[2]))
    return int(out[0]) / 1e9, int(out[1])


def ack_log_path(ctx):
    return os.path.join(ctx.args.root, "logs", "vesk_ack.log")


def fresh_file(path):
    if os.path.exists(path):
        os.unlink(path)
    return path


SHORTRUNS = 200


class Churn:
    """Four processes that make and remove files in dir as fast as they
    can, as uid 65534 when root runs the benchmark and dir lets others
    write (as the same user otherwise): each event of theirs reaches a
    watch of dir."""

    def __init__(self, dir):
        self.dir = dir
        self.procs = []

    def __enter__(self):
        code = ("import os\np=os.path.join(%r, '.churn%%d' %% os.getpid())\n"
                "while True:\n open(p, 'w').close()\n os.unlink(p)\n") % self.dir
        # The system's interpreter: one of this user's own may be out of
        # the other user's reach.
        argv = [shutil.which("python3", path="/usr/bin:/bin") or sys.executable, "-c", code]
        if churn_user(self.dir):
            argv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + argv
        self.procs = [subprocess.Popen(argv) for _ in range(4)]
        time.sleep(0.05)
        if any(p.poll() is not None for p in self.procs):
            sys.exit("the churners of %s ended at once" % self.dir)
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
            p.wait()
        for name in os.listdir(self.dir):
            if name.startswith(".churn"):
                try:
                    os.unlink(os.path.join(self.dir, name))
                except OSError:
                    pass


def churn_user(dir):
    """Whether the churners run as another user (uid 65534): as root, not
    root of a user namespace of the benchmark's own, which maps no other
    user."""
    return os.geteuid() == 0 and "ACKSWEEP_BENCH_USERNS" not in os.environ and \
        shutil.which("setpriv") is not None and os.stat(dir).st_mode & 0o1002 == 0o1002


def enter_tmpfs(root):
    """Goes on in a private mount namespace with a tmpfs of its own over the
    directory that holds root, so that the tree lies in memory wherever the
    build tree lies (a log beneath /dev, such as in /dev/shm, is refused at
    start).  As another user than root, in a user namespace of its own."""
    if "ACKSWEEP_BENCH_INSIDE" in os.environ:
        return
    top = os.path.dirname(os.path.abspath(root))
    os.makedirs(top, exist_ok=True)
    env = dict(os.environ, ACKSWEEP_BENCH_INSIDE="1")
    ns = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        ns[1:1] = ["--user", "--map-root-user"]
        env["ACKSWEEP_BENCH_USERNS"] = "1"
    # Sticky and open to all, as /tmp is: the churners of another user
    # work in it.
    script = 'mount -t tmpfs -o mode=1777 ackSweep-bench "$1" && shift && exec "$@"'
    argv = ns + ["sh", "-c", script, "sh", top, sys.executable] + sys.argv
    try:
        os.execvpe(argv[0], argv, env)
    except OSError as e:
        sys.exit("bench: no tmpfs of its own for %s: %s" % (top, e))


def run_ack(ctx, case, subject="ackSweep"):
    """One run of ackSweep on a fresh log and pending directory: the normal
    build reading the input file, the same through a pipe from cat, the
    same with that pipe kept at its default capacity, or the durable
    build; SHORTRUNS runs of it, or of the build before the watch of the
    log's way; the normal build, or the floor, while others churn the
    directory that holds the scratch tree."""
    if subject in ("churned", "floor churned"):
        with Churn(os.path.dirname(os.path.realpath(ctx.args.root))):
            if subject == "floor churned":
                return run_floor(ctx, case, "stat+append+unlink")
            return run_ack(ctx, case)
    fresh_file(ack_log_path(ctx))
    fresh_pending(ctx.pend, ctx.files.get(case, []))
    if subject in ("runs", "before"):
        program = ctx.args.acksweep if subject == "runs" else ctx.args.before
        return timed(ctx, [program], ctx.inputs[case], os.devnull, times=SHORTRUNS)
    program = ctx.args.acksweep_durable if subject == "durable" else ctx.args.acksweep
    return timed(ctx, [program], ctx.inputs[case], os.devnull, feed=subject.startswith("pipe"),
                 refuse_pipe_size=subject == "pipe at 64 KiB")


def run_floor(ctx, case, floor):
    """One run of a floor: the copy loop into a file opened for appending,
    cat input >> file, cat input | cat >> file ("cat into cat"), the
    stat+append+unlink loop (what the log must get before each removal,
    one append per marker), the same fed through a pipe by cat, the same
    with an fdatasync after each append (the durable build's) or the bare
    stat+unlink loop."""
    out_path = os.path.join(ctx.args.root, "cat.out")
    if floor == "ackSweep, quiet":
        return run_ack(ctx, case)
    if floor == "before the watch":
        return run_ack(ctx, case, "before")
    if floor == "cat, %d runs" % SHORTRUNS:
        return timed(ctx, [shutil.which("cat")], ctx.inputs[case], fresh_file(out_path),
                     times=SHORTRUNS)
    if floor == "copy loop":
        return timed(ctx, [ctx.args.copy, fresh_file(out_path)], ctx.inputs[case], os.devnull)
    if floor == "cat":
        return timed(ctx, [shutil.which("cat"), ctx.inputs[case]], os.devnull, fresh_file(out_path))
    if floor == "cat into cat":
        return timed(ctx, [shutil.which("cat")], ctx.inputs[case], fresh_file(out_path), feed=True)
    fresh_pending(ctx.pend, ctx.files.get(case, []))
    argv = [ctx.args.floor, ctx.pend]
    if floor != "stat+unlink":
        floor_log = fresh_file(os.path.join(ctx.args.root, "logs", "floor.log"))
        argv[1:1] = ["--append", floor_log] + (["--sync"] if "fdatasync" in floor else [])
    return timed(ctx, argv, ctx.inputs[case], os.devnull, feed=floor.startswith("cat into"))


def run_case(ctx, case, subject, floors, pairs):
    """For each floor, the ratios of the measured rounds; the wall times of
    ackSweep and of each floor; the peak memory of both."""
    run_ack(ctx, case, subject)
    for floor in floors:
        run_floor(ctx, case, floor)
    ratios = {floor: [] for floor in floors}
    ack_times, floor_times = [], {floor: [] for floor in floors}
    ack_rss, floor_rss = 0, dict.fromkeys(floors, 0)
    for _ in range(pairs):
        a, ar = run_ack(ctx, case, subject)
        ack_rss = max(ack_rss, ar)
        ack_times.append(a)
        for floor in floors:
            b, br = run_floor(ctx, case, floor)
            ratios[floor].append(a / b)
            floor_times[floor].append(b)
            floor_rss[floor] = max(floor_rss[floor], br)
    return ratios, ack_times, floor_times, ack_rss, floor_rss


STAMP = re.compile(rb"\d\d/\d\d/\d{4} \d\d:\d\d:\d\d")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def check_outputs(ctx):
    """The log of (a) and (c) is the input itself, read from the file or
    through a pipe, and so is what the copy loop writes; (b) removes every
    file and logs every located record, and the durable build's log is the
    normal build's (time stamps aside)."""
    ack_log = ack_log_path(ctx)
    out_path = os.path.join(ctx.args.root, "cat.out")
    problems = []
    for case, subject in (("a", "ackSweep"), ("a", "pipe"), ("c", "ackSweep")):
        run_ack(ctx, case, subject)
        if read_bytes(ack_log) != read_bytes(ctx.inputs[case]):
            problems.append("(%s, %s): the log differs from the input" % (case, subject))
        if subject == "pipe":
            continue
        run_floor(ctx, case, "copy loop")
        if read_bytes(out_path) != read_bytes(ctx.inputs[case]):
            problems.append("(%s): the copy loop's output differs from the input" % case)
    logs = {}
    for subject in ("ackSweep", "durable", "pipe"):
        run_ack(ctx, "b", subject)
        left = os.listdir(ctx.pend)
        logs[subject] = read_bytes(ack_log)
        located = logs[subject].count(b" located. Sending ACK\n")
        if left:
            problems.append("(b, %s): %d files left in the pending directory" % (subject, len(left)))
        if located != len(ctx.files["b"]):
            problems.append("(b, %s): %d located records, not %d" % (
                subject, located, len(ctx.files["b"])))
    for subject in ("durable", "pipe"):
        if STAMP.sub(b"-", logs[subject]) != STAMP.sub(b"-", logs["ackSweep"]):
            problems.append("(b, %s): the log differs from the normal build's" % subject)
    # The floors must do the same work, or the ratio says nothing.
    for floor in ("stat+append+unlink", "cat into stat+append+unlink", "stat+append+fdatasync+unlink"):
        run_floor(ctx, "b", floor)
        floor_located = read_bytes(os.path.join(ctx.args.root, "logs", "floor.log")).count(
            b" located. Sending ACK\n")
        if os.listdir(ctx.pend) or floor_located != len(ctx.files["b"]):
            problems.append("(b): the %s floor left files or lacks records" % floor)
    return problems


class Context:
    pass


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--acksweep", required=True, help="ackSweep built with paths under --root")
    parser.add_argument("--acksweep-durable", required=True, help="the durable build of the same")
    parser.add_argument("--floor", required=True, help="the stat+unlink floor program")
    parser.add_argument("--copy", required=True, help="the copy loop floor program")
    parser.add_argument("--runrss", required=True, help="the launcher that measures one run")
    parser.add_argument("--root", required=True, help="scratch tree of that build")
    parser.add_argument("--quick", action="store_true", help="small inputs, to keep the benchmark working")
    parser.add_argument("--tmpfs", action="store_true",
                        help="a tmpfs of its own over the directory that holds --root, "
                             "in a private mount namespace")
    parser.add_argument("--pairs", type=int, default=None, help="measured pairs per case")
    parser.add_argument("--before", default=None,
                        help="ackSweep built before the watch of the log's way (1e7c190), with "
                             "the same paths: the short runs are compared with it too")
    parser.add_argument("--only", default="a,p,b,durable,churn,c,d,s,m",
                        help="rows to measure, of a (from the file), p (through a pipe), b, "
                             "durable (b in the durable build), churn (b while others churn "
                             "the directory that holds the tree), c, d, s (short runs), "
                             "m (memory); all by default")
    args = parser.parse_args()
    pairs = args.pairs or (3 if args.quick else 9)
    if args.tmpfs:
        enter_tmpfs(args.root)

    clean_root(args.root)
    os.makedirs(os.path.join(args.root, "logs"))
    ctx = Context()
    ctx.args = args
    ctx.pend = os.path.join(args.root, "pend")
    print("generating inputs in %s ..." % args.root, flush=True)
    ctx.inputs, ctx.files = make_inputs(args.root, args.quick)

    problems = check_outputs(ctx)

    a_title = "(a) %s of short lines, no markers" % human(ctx.inputs["a"])
    c_title = "(c) one %s line without a line feed" % human(ctx.inputs["c"])
    markers = "(b) %d markers for existing files" % len(ctx.files["b"])
    info = " (information)"
    # (case, how ackSweep runs, its floors, the title of each row); the
    # first floor of each case is its target, the others are information.
    fed = "(a) the same lines fed through a pipe by cat"
    churn_dir = os.path.dirname(os.path.realpath(args.root))
    short_floors = (["before the watch"] if args.before else []) + ["cat, %d runs" % SHORTRUNS]
    short_titles = [""] * len(short_floors)
    cases = [("a", "a", "ackSweep", ["copy loop", "cat"], [a_title, a_title + info]),
             ("p", "a", "pipe", ["cat into cat"], [fed]),
             ("p", "a", "pipe at 64 KiB", ["cat into cat"],
              [fed + ", the input pipe at its default capacity" + info]),
             ("b", "b", "ackSweep", ["stat+append+unlink", "stat+unlink"], [markers, markers + info]),
             ("b", "b", "pipe", ["cat into stat+append+unlink"], [markers + " fed through a pipe by cat"]),
             ("durable", "b", "durable", ["stat+append+fdatasync+unlink"], [markers + ", durable build"]),
             ("churn", "b", "churned", ["ackSweep, quiet"],
              [markers + " while four processes%s churn %s" % (
                  " of another user" if churn_user(churn_dir) else "", churn_dir)]),
             ("churn", "b", "floor churned", ["stat+append+unlink"],
              ["the floor of (b) churned so, against itself quiet" + info]),
             ("c", "c", "ackSweep", ["copy loop", "cat"], [c_title, c_title + info]),
             ("d", "d", "ackSweep", ["cat"], ["(d) %s mixed, 1%% markers, half missing (information)" % human(ctx.inputs["d"])]),
             ("s", "empty", "runs", short_floors,
              ["(s) %d runs of an empty input%s" % (SHORTRUNS, t) for t in short_titles]),
             ("s", "ten", "runs", short_floors,
              ["(s) %d runs of 10 markers each, for files not there%s" % (SHORTRUNS, t)
               for t in short_titles]),
             ("m", "a_small", "ackSweep", ["cat"], ["(a) 1 MB of the same lines (memory)"])]
    only = set(args.only.split(","))
    cases = [case[1:] for case in cases if case[0] in only]
    fs = filesystem(args.root)
    print("\n%d cores; scratch tree %s on %s; %d measured rounds per case after one warm-up round\n" % (
        os.cpu_count(), args.root, fs, pairs))
    print("| case | floor | ackSweep/floor median (min-max) | peak RSS ackSweep | peak RSS floor |")
    print("|---|---|---|---|---|")
    rss, rates = {}, {}
    for case, subject, floors, titles in cases:
        ratios, ack_times, floor_times, ack_rss, floor_rss = run_case(ctx, case, subject, floors, pairs)
        rss[case, subject] = ack_rss
        if case == "b":
            count = len(ctx.files["b"])
            rates[subject] = (count / statistics.median(ack_times),
                              count / statistics.median(floor_times[floors[0]]), floors[0])
        for floor, title in zip(floors, titles):
            r = ratios[floor]
            print("| %s | %s | %.3f (%.3f-%.3f) | %d KiB | %d KiB |" % (
                title, floor, statistics.median(r), min(r), max(r), ack_rss, floor_rss[floor]),
                flush=True)
    print("\nfile system of every run: %s (%s)" % (fs, args.root))
    print("targets (not asserted): (a), (c) and the pipe within 1.05 of their floors; "
          "(b), through a pipe too, within 1.15 of its floor, durable build on the disk; "
          "(b) churned within 1.10 of (b) quiet; (s) within 1.2 of the build before the "
          "watch (--before) and 2 of cat")
    for subject, name in (("ackSweep", "normal"), ("durable", "durable")):
        if subject not in rates:
            continue
        ack_rate, floor_rate, floor = rates[subject]
        print("markers per second, %s build: %.0f (its floor %s: %.0f)" % (name, ack_rate, floor, floor_rate))
    if ("a_small", "ackSweep") in rss and ("a", "ackSweep") in rss:
        print("ackSweep peak RSS: %d KiB for 1 MB, %d KiB for %s" % (rss["a_small", "ackSweep"], rss["a", "ackSweep"], human(ctx.inputs["a"])))
    clean_root(args.root)
    if problems:
        print("\nOUTPUT CHECK FAILED:\n  " + "\n  ".join(problems))
        return 1
    print("output check: the logs of (a), read from the file and through a pipe, and of (c) equal "
          "their inputs, as the copy loop's output does; (b) removed every file and logged every "
          "record, the durable build and through a pipe as the normal one, and so did their floors")
    return 0


def clean_root(root):
    """Removes what a run leaves in root, and root itself once empty; a
    root that holds anything else is left as it is."""
    for name in ("inputs", "logs", "pend"):
        shutil.rmtree(os.path.join(root, name), ignore_errors=True)
    for name in ("cat.out",):
        if os.path.exists(os.path.join(root, name)):
            os.unlink(os.path.join(root, name))
    if os.path.isdir(root) and not os.listdir(root):
        os.rmdir(root)


def filesystem(path):
    """The type of the file system that holds path, from /proc/mounts."""
    best, kind, path = "", "?", os.path.realpath(path)
    with open("/proc/mounts") as mounts:
        for line in mounts:
            fields = line.split()
            mount = fields[1]
            if (path + "/").startswith(mount.rstrip("/") + "/") and len(mount) >= len(best):
                best, kind = mount, fields[2]
    return kind


def human(path):
    size = os.path.getsize(path)
    return "%d MB" % (size >> 20) if size >= 1 << 20 else "%d KB" % (size >> 10)


if __name__ == "__main__":
    sys.exit(main())
