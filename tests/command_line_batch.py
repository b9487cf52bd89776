#!/usr/bin/env python3
"""The programs' batch on the command line (--list, --extract), run without a display: exit statuses,
the list against search-bench's, the extraction against extract-bench's, passwords from a file and from a
terminal (with echo off), and Ctrl-C leaving nothing partial.

usage: command_line_batch.py QUILLMERE_UNZIPPER UNZIPPER EXTRACT_BENCH SEARCH_BENCH"""
import fcntl
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import zlib

FULL, SHORT, EXTRACT_BENCH, SEARCH_BENCH = sys.argv[1:5]
failures = []


def check(ok, what, detail=""):
    if not ok:
        failures.append(what + (": " + detail if detail else ""))
        print("FAIL", what, detail)


# --- archives written byte by byte: raw names, bad checksums, ZipCrypto, precompressed data -------------

def _crc_table():
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
        table.append(c)
    return table


CRC_TABLE = _crc_table()


class ZipCrypto:
    def __init__(self, password):
        self.k = [0x12345678, 0x23456789, 0x34567890]
        for byte in password:
            self.update(byte)

    def update(self, byte):
        k0, k1, k2 = self.k
        k0 = CRC_TABLE[(k0 ^ byte) & 0xFF] ^ (k0 >> 8)
        k1 = ((k1 + (k0 & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF
        k2 = CRC_TABLE[(k2 ^ (k1 >> 24)) & 0xFF] ^ (k2 >> 8)
        self.k = [k0, k1, k2]

    def encrypt(self, data):
        out = bytearray()
        for byte in data:
            t = (self.k[2] | 2) & 0xFFFF
            out.append(byte ^ (((t * (t ^ 1)) >> 8) & 0xFF))
            self.update(byte)
        return bytes(out)


def write_zip(path, entries):
    """entries: dicts with name (bytes), data (bytes), and optionally deflate, password, crc (a wrong
    one), utf8, raw (already compressed bytes, with size and crc given)."""
    body, central = bytearray(), bytearray()
    for e in entries:
        name, data = e["name"], e.get("data", b"")
        crc = e.get("crc", zlib.crc32(data))
        size = e.get("size", len(data))
        method = 8 if e.get("deflate") or "raw" in e else 0
        if "raw" in e:
            stored = e["raw"]
        elif method == 8:
            c = zlib.compressobj(6, zlib.DEFLATED, -15)
            stored = c.compress(data) + c.flush()
        else:
            stored = data
        flags = 0x0800 if e.get("utf8") else 0
        if "password" in e:
            flags |= 1
            cipher = ZipCrypto(e["password"])
            stored = cipher.encrypt(os.urandom(11) + bytes([zlib.crc32(data) >> 24])) + cipher.encrypt(stored)
        offset = len(body)
        fields = struct.pack("<HHHHHIII", 20, flags, method, 0x5C00, 0x5A21, crc, len(stored), size)
        body += b"PK\3\4" + fields + struct.pack("<HH", len(name), 0) + name + stored
        central += (b"PK\1\2" + struct.pack("<H", 0x031E) + fields +
                    struct.pack("<HHHHHII", len(name), 0, 0, 0, 0, 0o100644 << 16, offset) + name)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), len(body), 0)
    with open(path, "wb") as f:
        f.write(body + central + end)


def zeros_deflated(mebibytes):
    """A raw deflate stream of that many MiB of zeros, made from one MiB: after a full flush each block
    stands alone, so the same bytes may follow themselves."""
    c = zlib.compressobj(1, zlib.DEFLATED, -15)
    block = c.compress(b"\0" * (1 << 20)) + c.flush(zlib.Z_FULL_FLUSH)
    crc = 0
    for _ in range(mebibytes):
        crc = zlib.crc32(b"\0" * (1 << 20), crc)
    return block * mebibytes + b"\3\0", crc


# --- running the programs -----------------------------------------------------------------------------

QUIET_ENV = dict(os.environ, DISPLAY="", WAYLAND_DISPLAY="", QT_QPA_PLATFORM="")


def run(program, *args, user=None, stdin=subprocess.DEVNULL, cwd=None):
    command = [program, *args]
    if user is not None:
        command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *command]
    done = subprocess.run(command, stdin=stdin, capture_output=True, env=QUIET_ENV, timeout=60, cwd=cwd)
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


def tree(folder):
    state = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            full = os.path.join(root, name)
            rel = os.path.relpath(full, folder)
            state[rel] = "folder" if os.path.isdir(full) else open(full, "rb").read()
    return state


def report_lines(stdout):
    """The per-archive lines: everything before the closing "Completed"."""
    return stdout.split("Completed\n")[0]


box = os.path.realpath(tempfile.mkdtemp())
os.chmod(box, 0o755)
try:
    def fresh(name):
        path = os.path.join(box, name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    # A source tree in several folders, whose natural order differs from the bytes' order.
    src = fresh("src")
    for folder in ("part2", "part10", "Part3", "part2/inner"):
        os.makedirs(os.path.join(src, folder))
    write_zip(f"{src}/a.zip", [{"name": b"a.txt", "data": b"alpha"}, {"name": b"docs/", "data": b""}])
    write_zip(f"{src}/part2/b.zip", [{"name": b"b.txt", "data": b"beta" * 1000, "deflate": True}])
    write_zip(f"{src}/part2/inner/c.ZIP", [{"name": b"a.txt", "data": b"other contents"}])
    write_zip(f"{src}/Part3/d.zip", [{"name": b"d.txt", "data": b"delta"},
                                     {"name": b"bad.txt", "data": b"damaged", "crc": 1234}])
    write_zip(f"{src}/part10/e.zip", [{"name": b"e.txt", "data": b"epsilon"}])
    with open(f"{src}/part10/broken.zip", "wb") as f:
        f.write(b"PK\3\4 this is no archive")
    with open(f"{src}/part10/notes.txt", "w") as f:
        f.write("not listed")
    order = ["a.zip", "part2/b.zip", "part2/inner/c.ZIP", "Part3/d.zip", "part10/broken.zip", "part10/e.zip"]
    expected_list = "".join(f"{src}/{p}\n" for p in order)

    # --- the list: the window's order, as search-bench gives it; -0 ----------------------------------
    for program in (FULL, SHORT):
        rc, out, err = run(program, "--list", src)
        check(rc == 0 and out == expected_list, f"{os.path.basename(program)} --list",
              f"exit {rc}, {out!r}, {err!r}")
    bench = subprocess.run([SEARCH_BENCH, src], capture_output=True, text=True)
    check(bench.stdout == expected_list, "search-bench gives the same list", bench.stdout)
    rc, out, err = run(FULL, "--list", "./src", cwd=box)
    check(rc == 0 and out == expected_list, "--list of a relative folder gives full paths", f"{out!r} {err!r}")
    rc, out, _ = run(FULL, "--list", src, "-0", "--threads", "1")
    check(rc == 0 and out == expected_list.replace("\n", "\0"), "--list -0", repr(out))

    # --- exit statuses ------------------------------------------------------------------------------
    ok_src = fresh("ok_src")
    write_zip(f"{ok_src}/one.zip", [{"name": b"same.txt", "data": b"first"}])
    write_zip(f"{ok_src}/two.zip", [{"name": b"other.txt", "data": b"second"}])
    renamed_src = fresh("renamed_src")
    write_zip(f"{renamed_src}/one.zip", [{"name": b"same.txt", "data": b"first"}])
    write_zip(f"{renamed_src}/two.zip", [{"name": b"same.txt", "data": b"second, other contents"}])
    problem_src = fresh("problem_src")
    write_zip(f"{problem_src}/d.zip", [{"name": b"bad.txt", "data": b"damaged", "crc": 1234}])
    failed_src = fresh("failed_src")
    with open(f"{failed_src}/broken.zip", "wb") as f:
        f.write(b"PK\3\4 this is no archive")
    regular_file = os.path.join(box, "regular")
    open(regular_file, "w").close()
    statuses = [
        # name, arguments (DEST is filled in), exit, text expected in the output (stdout + stderr)
        ("all ok", ["--extract", ok_src, None], 0, "2 archives: 2 extracted fully, 0 with problems, 0 could"),
        ("renames only", ["--extract", renamed_src, None], 0, "same.txt \u2192 same (2).txt"),
        ("problems", ["--extract", problem_src, None], 1, "problems\t" + problem_src + "/d.zip\n  bad.txt: damaged data"),
        ("failed archive", ["--extract", failed_src, None], 1, "failed\t" + failed_src + "/broken.zip"),
        ("no archives", ["--extract", fresh("empty_src"), None], 0, "Completed\n0 archives"),
        ("unknown option", ["--extract", ok_src, None, "--frobnicate"], 2, "unknown argument '--frobnicate'"),
        ("threads out of range", ["--extract", ok_src, None, "--threads", "0"], 2, "--threads takes 1 to 64"),
        ("clashes word", ["--extract", ok_src, None, "--clashes=never"], 2, "--clashes takes rename or folders"),
        ("unknown encoding", ["--extract", ok_src, None, "--name-encoding", "EBCDIC-9"], 2, "unknown name encoding"),
        ("-0 with --extract", ["--extract", ok_src, None, "-0"], 2, "-0 goes with --list"),
        ("--report with --list", ["--list", ok_src, "--report", "x"], 2, "--report goes with --extract"),
        ("no DEST", ["--extract", ok_src], 2, "--extract needs SOURCE and DEST"),
        ("two runs", ["--list", ok_src, "--list", ok_src], 2, "once"),
        ("missing source", ["--extract", box + "/missing", None], 2,
         f'Cannot read folder "{box}/missing": No such file or directory'),
        ("missing source, list", ["--list", box + "/missing"], 2,
         f'Cannot read folder "{box}/missing": No such file or directory'),
        ("destination is a file", ["--extract", ok_src, regular_file], 2,
         f'Cannot write to folder "{regular_file}": Not a directory'),
        ("missing password file", ["--extract", ok_src, None, "--password-file", box + "/nopw"], 2,
         f'Cannot read "{box}/nopw": No such file or directory'),
    ]
    for name, args, want, text in statuses:
        dest = fresh("dest")
        args = [dest if a is None else a for a in args]
        rc, out, err = run(FULL, *args)
        check(rc == want and text in out + err, f"exit status: {name}", f"exit {rc} (want {want}), {out!r}, {err!r}")
        if want == 2 and "--extract" in args and dest in args:
            check(not os.listdir(dest), f"nothing written: {name}")

    # A reader that went away (| head) is a failed output, not a death by SIGPIPE in the middle of the run.
    dest = fresh("dest")
    read_end, write_end = os.pipe()
    os.close(read_end)
    done = subprocess.run([FULL, "--extract", ok_src, dest], stdin=subprocess.DEVNULL, stdout=write_end,
                          stderr=subprocess.PIPE, env=QUIET_ENV, timeout=60)
    os.close(write_end)
    err = done.stderr.decode("utf-8", "replace")
    check(done.returncode == 1 and "Cannot write the output: Broken pipe" in err
          and sorted(os.listdir(dest)) == ["other.txt", "same.txt"],
          "exit status: standard output closed", f"exit {done.returncode}, {err!r}, {os.listdir(dest)}")

    # Root ignores permission bits: an unwritable destination and an unreadable folder as another user.
    as_user = None if os.getuid() != 0 else "nobody"
    if as_user is None or shutil.which("setpriv"):
        dest = fresh("readonly_dest")
        os.chmod(dest, 0o555)
        rc, _, err = run(FULL, "--extract", ok_src, dest, user=as_user)
        check(rc == 2 and f'Cannot write to folder "{dest}": Permission denied' in err,
              "exit status: unwritable destination", f"exit {rc}, {err!r}")
        check(not os.listdir(dest), "nothing written in an unwritable destination")
        locked = fresh("locked_src")
        write_zip(f"{locked}/top.zip", [{"name": b"top.txt", "data": b"top"}])
        os.makedirs(f"{locked}/closed")
        write_zip(f"{locked}/closed/hidden.zip", [{"name": b"hidden.txt", "data": b"x"}])
        os.chmod(f"{locked}/closed", 0)
        rc, out, err = run(FULL, "--list", locked, user=as_user)
        check(rc == 1 and out == f"{locked}/top.zip\n" and "Some folders could not be read. 1 folder was skipped."
              in err and f"{locked}/closed: Permission denied" in err, "--list with a folder skipped",
              f"exit {rc}, {out!r}, {err!r}")
        dest = fresh("dest")
        os.chmod(dest, 0o777)
        rc, out, err = run(FULL, "--extract", locked, dest, user=as_user)
        check(rc == 1 and "ok\t" in out and f"{locked}/closed: Permission denied" in err,
              "--extract with a folder skipped", f"exit {rc}, {out!r}, {err!r}")
        os.chmod(f"{locked}/closed", 0o755)
    else:
        print("skipped the unprivileged cases: no setpriv")

    # --- the extraction and its report, as extract-bench does it on the same list ------------------------
    dest, bench_dest = fresh("dest"), fresh("bench_dest")
    report = os.path.join(box, "report.txt")
    rc, out, err = run(SHORT, "--extract", src, dest, "--report", report, "--threads", "3")
    bench = subprocess.run([EXTRACT_BENCH, "--clashes", "rename", bench_dest, *expected_list.split()],
                           capture_output=True, text=True)
    check(rc == 1 and report_lines(out) == bench.stdout, "--extract prints extract-bench's lines",
          f"exit {rc}\n{out}\n--- extract-bench:\n{bench.stdout}")
    check(out.endswith("Completed\n6 archives: 4 extracted fully, 1 with problems, 1 could not be extracted. "
                       "1 file was written under a new name.\n"), "the closing counts", out)
    check(tree(dest) == tree(bench_dest) and tree(dest)["a (2).txt"] == b"other contents",
          "the tree is extract-bench's", f"{sorted(tree(dest))} against {sorted(tree(bench_dest))}")
    expected_report = (f"{src}/part10/broken.zip\n  archive is damaged: the file ends before its directory\n"
                       f"{src}/Part3/d.zip\n  bad.txt: damaged data\n"
                       f"{src}/part2/inner/c.ZIP\n  a.txt \u2192 a (2).txt\n")
    check(open(report, encoding="utf-8").read() == expected_report, "--report writes the report",
          open(report, encoding="utf-8").read())
    dest = fresh("dest")
    rc, out, _ = run(FULL, "--extract", renamed_src, dest, "--clashes", "folders")
    check(rc == 0 and tree(dest) == {"one": "folder", "one/same.txt": b"first", "two": "folder",
                                     "two/same.txt": b"second, other contents"} and "extracted into two" in out,
          "--clashes folders", f"{out!r} {sorted(tree(dest))}")
    cyrillic = fresh("cyrillic_src")
    write_zip(f"{cyrillic}/names.zip", [{"name": "Привет.txt".encode("cp866"), "data": b"hi"}])
    dest = fresh("dest")
    rc, out, _ = run(FULL, "--extract", cyrillic, dest, "--name-encoding", "CP1251")
    check(rc == 0 and "names read as windows-1251" in out.lower() and
          "Привет.txt".encode("cp866").decode("cp1251") in tree(dest), "--name-encoding imposes one",
          f"{out!r} {sorted(tree(dest))}")

    # --- passwords: from a file, absent, and typed at a terminal ---------------------------------------
    locked_src = fresh("encrypted_src")
    write_zip(f"{locked_src}/first.zip", [{"name": b"secret.txt", "data": b"the secret", "password": b"right pw"},
                                          {"name": b"plain.txt", "data": b"plain"}])
    write_zip(f"{locked_src}/second.zip", [{"name": b"more.txt", "data": b"more", "password": b"other pw",
                                            "deflate": True}])
    password_file = os.path.join(box, "passwords")
    with open(password_file, "wb") as f:
        f.write(b"not this one\r\n\nright pw\nother pw")
    dest = fresh("dest")
    rc, out, err = run(FULL, "--extract", locked_src, dest, "--password-file", password_file)
    check(rc == 0 and tree(dest) == {"secret.txt": b"the secret", "plain.txt": b"plain", "more.txt": b"more"},
          "passwords from a file", f"exit {rc}, {out!r}, {err!r}")
    # Passwords from a file that open nothing are wrong ones: tried, not missing. An empty file gives none.
    wrong_file = os.path.join(box, "wrong passwords")
    with open(wrong_file, "wb") as f:
        f.write(b"not this one\nnor this\n")
    empty_file = os.path.join(box, "no passwords")
    open(empty_file, "wb").close()
    for name, file, reason in (("wrong passwords from a file", wrong_file, "wrong password"),
                               ("an empty password file", empty_file, "password needed")):
        dest = fresh("dest")
        rc, out, err = run(FULL, "--extract", locked_src, dest, "--password-file", file)
        check(rc == 1 and f"  secret.txt: {reason}\n" in out and f"  more.txt: {reason}\n" in out and
              tree(dest) == {"plain.txt": b"plain"}, f"{name}: {reason}", f"exit {rc}, {out!r}, {err!r}")
    dest = fresh("dest")
    rc, out, err = run(FULL, "--extract", locked_src, dest)
    check(rc == 1 and "  secret.txt: password needed" in out and "  more.txt: password needed" in out and
          tree(dest) == {"plain.txt": b"plain"}, "no terminal: password needed", f"exit {rc}, {out!r}")

    def on_terminal(args, answers):
        """Runs the program on a new pseudo-terminal (its controlling terminal), answering each
        "Password: " with the next of answers. Returns the exit code, all it showed, and the terminal's
        echo flag at the start and at the end."""
        master, slave = os.openpty()
        echo_before = bool(termios.tcgetattr(slave)[3] & termios.ECHO)
        pid = os.fork()
        if pid == 0:
            os.close(master)
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            for fd in (0, 1, 2):
                os.dup2(slave, fd)
            try:
                os.execve(FULL, [FULL, *args], QUIET_ENV)
            finally:
                os._exit(127)
        shown, asked, status, deadline = b"", 0, None, time.monotonic() + 30
        # The slave stays open here (for its settings at the end), so the end of output is the child's exit.
        while time.monotonic() < deadline:
            if select.select([master], [], [], 0.05)[0]:
                shown += os.read(master, 4096)
                if shown.count(b"Password: ") > asked and asked < len(answers):
                    os.write(master, answers[asked])
                    asked += 1
            elif status is not None:
                break
            else:
                got, raw = os.waitpid(pid, os.WNOHANG)
                if got == pid:
                    status = raw
        if status is None:
            os.kill(pid, signal.SIGKILL)
            _, status = os.waitpid(pid, 0)
        echo_after = bool(termios.tcgetattr(slave)[3] & termios.ECHO)
        os.close(master)
        os.close(slave)
        return os.waitstatus_to_exitcode(status), shown.decode("utf-8", "replace"), echo_before, echo_after

    try:
        os.close(os.open("/dev/ptmx", os.O_RDWR | os.O_NOCTTY))
        have_terminals = True
    except OSError:
        have_terminals = False
    if have_terminals:
        # A wrong password asks again, saying so; the right one opens the entry and is tried on later ones
        # (then asked again for the second archive, whose password differs); nothing typed is echoed.
        dest = fresh("dest")
        rc, shown, before, after = on_terminal(["--extract", locked_src, dest],
                                               [b"wrong guess\n", b"right pw\n", b"other pw\n"])
        check(rc == 0 and tree(dest) == {"secret.txt": b"the secret", "plain.txt": b"plain", "more.txt": b"more"},
              "passwords typed at the terminal", f"exit {rc}, {shown!r}")
        check("The password was wrong. Enter it again" in shown and shown.count("Password: ") == 3,
              "a wrong password asks again", shown)
        check(before and after and "wrong guess" not in shown and "right pw" not in shown and "other pw" not in shown,
              "echo off while typing, on again after", f"echo {before} -> {after}: {shown!r}")
        check("\rExtracting: archive 1 of 2" in shown and "Entry: secret.txt" in shown,
              "progress and question on the terminal", shown)
        # Enter alone skips the archive; Ctrl-D skips every encrypted entry (nobody is asked again).
        dest = fresh("dest")
        rc, shown, _, after = on_terminal(["--extract", locked_src, dest], [b"\n", b"\x04"])
        check(rc == 1 and shown.count("Password: ") == 2 and tree(dest) == {"plain.txt": b"plain"} and after,
              "Enter alone skips the archive", f"exit {rc}, {shown!r}")
        dest = fresh("dest")
        rc, shown, _, after = on_terminal(["--extract", locked_src, dest], [b"\x04"])
        check(rc == 1 and shown.count("Password: ") == 1 and "more.txt: password needed" in shown and after,
              "Ctrl-D skips all encrypted entries", f"exit {rc}, {shown!r}")
        # Ctrl-C at the question stops the run and gives the terminal its echo back.
        dest = fresh("dest")
        rc, shown, _, after = on_terminal(["--extract", locked_src, dest], [b"half typed\x03"])
        check(rc == 130 and after and "Stopped after 0 of 2 archives." in shown, "Ctrl-C at the question",
              f"exit {rc}, echo {after}, {shown!r}")
    else:
        print("skipped the terminal cases: no pseudo-terminals here")

    # --- Ctrl-C (SIGINT) and SIGTERM in the middle of a large entry: nothing partial is left ----------------
    big_src = fresh("big_src")
    write_zip(f"{big_src}/a.zip", [{"name": b"small.txt", "data": b"complete"}])
    raw, crc = zeros_deflated(2048)
    write_zip(f"{big_src}/b.zip", [{"name": b"big.bin", "raw": raw, "crc": crc, "size": 2048 << 20}])
    for sig, want in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
        dest = fresh("dest")
        child = subprocess.Popen([FULL, "--extract", big_src, dest, "--threads", "1"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=QUIET_ENV)
        deadline = time.monotonic() + 20
        while not os.path.exists(f"{dest}/small.txt") and time.monotonic() < deadline and child.poll() is None:
            time.sleep(0.005)
        # Stopped inside the large entry: had the stop waited for its end, big.bin would be there.
        child.send_signal(sig)
        out, err = child.communicate(timeout=30)
        out = out.decode()
        check(child.returncode == want and os.listdir(dest) == ["small.txt"] and
              "Stopped after 1 of 2 archives. 1 archive: 1 extracted fully" in out,
              f"stopped by {signal.Signals(sig).name}", f"exit {child.returncode}, {os.listdir(dest)}, {out!r} {err!r}")
finally:
    for root, dirs, _ in os.walk(box):
        for d in dirs:
            os.chmod(os.path.join(root, d), 0o755)
    shutil.rmtree(box, ignore_errors=True)

if failures:
    print(f"{len(failures)} failed")
    sys.exit(1)
print("command line batch checks passed")
