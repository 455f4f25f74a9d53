#!/usr/bin/env python3
"""Fault loops: kill -9, dropped connections, a server that ignores Range, a
stall, a full disk, a crashing store writer, a killed self-update. Each loop
prints its figure; the goal for every figure is all of them.

    soak.py --build BUILD_DIR [--quick] [--only NAME ...]
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIGURES = []


def figure(name, good, total, detail=""):
    FIGURES.append((name, good, total))
    print("%-58s %3d / %-3d %s %s" % (name, good, total, "ok" if good == total else "MISSED", detail), flush=True)


class Server:
    def __init__(self, site):
        self.portfile = os.path.join(site, ".port")
        if os.path.exists(self.portfile):
            os.remove(self.portfile)
        self.proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "tools/devserver/devserver.py"), "--site", site,
                                      "--port-file", self.portfile], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            if os.path.exists(self.portfile):
                break
            time.sleep(0.05)
        self.url = "http://127.0.0.1:%s" % open(self.portfile).read().strip()

    def control(self, what):
        return urllib.request.urlopen(self.url + "/__control/" + what, timeout=10).read().decode()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def md5(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            h.update(piece)
    return h.hexdigest()


def make_patch(beta, version, files, workdir):
    """A 7z (stored) patch of `files` (name -> bytes) as Thaldris_<version>."""
    src = os.path.join(workdir, "src-" + version)
    shutil.rmtree(src, ignore_errors=True)
    for name, data in files.items():
        path = os.path.join(src, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    out = os.path.join(workdir, "p.7z")
    if os.path.exists(out):
        os.remove(out)
    subprocess.run(["7zz", "a", "-t7z", "-mx=0", "-bso0", "-bsp0", out] + sorted(files), cwd=src, check=True)
    target = os.path.join(beta, "Thaldris_" + version)
    shutil.move(out, target)
    with open(target + ".md5", "w") as f:
        f.write(md5(target))
    shutil.rmtree(src)


def one_patch_site(work, name, size, seed):
    """A site whose patch list takes 0.1.0050 to 0.1.0051 with one big file.
    Returns the site folder and the files' expected digests."""
    site = os.path.join(work, name)
    beta = os.path.join(site, "ThaldrisLoader", "Beta")
    os.makedirs(beta)
    files = {"Data/game.ver": b"0.1.0051\n", "Data/big.pak": random.Random(seed).randbytes(size)}
    make_patch(beta, "0.1.0051", files, work)
    for file, text in (("Kilnar.ver", "1.0.0.1"), ("Thaldris.ver", "0.1.0050\n0.1.0051\n")):
        with open(os.path.join(beta, file), "w") as f:
            f.write(text)
    return site, {n: hashlib.md5(d).hexdigest() for n, d in files.items()}


def cli_env(server, work):
    return dict(os.environ, KILNAR_WEB_SERVER=server.url, KILNAR_UPDATE_KEY="", XDG_CONFIG_HOME=os.path.join(work, "cfg"))


def fresh_game(path, version="0.1.0050"):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(os.path.join(path, "Data"))
    with open(os.path.join(path, "Data", "game.ver"), "w") as f:
        f.write(version + "\n")


def game_ok(game, expected):
    for name, digest in expected.items():
        path = os.path.join(game, name)
        if not os.path.exists(path) or md5(path) != digest:
            return False
    return True


def update(cli, game, env, timeout=600):
    return subprocess.run([cli, "-C", game, "update"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          timeout=timeout).returncode


def downloads(cli, work, quick):
    size = (20 if quick else 200) << 20
    site, expected = one_patch_site(work, "site", size, 1)
    server = Server(site)
    env = cli_env(server, work)
    game = os.path.join(work, "game")
    patch_path = "/ThaldrisLoader/Beta/Thaldris_0.1.0051"
    rnd = random.Random(7)
    try:
        # 1. kill -9 at random moments, then a final run.
        fresh_game(game)
        rate = size // 3  # about three seconds a download
        server.control("fault?path=%s&rate=%d" % (patch_path, rate))
        kills = 5 if quick else 20
        for _ in range(kills):
            proc = subprocess.Popen([cli, "-C", game, "update"], env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            time.sleep(rnd.uniform(0.05, 3.5))
            proc.send_signal(signal.SIGKILL)
            proc.wait()
        server.control("reset")
        rc = update(cli, game, env)
        figure("kill -9 x%d during a %d MB patch, then a final run" % (kills, size >> 20),
               int(rc == 0 and game_ok(game, expected)), 1)

        # 2. random connection drops by the server.
        good = 0
        drops = 5 if quick else 20
        for _ in range(drops):
            fresh_game(game)
            server.control("fault?path=%s&drop_after=%d&times=1" % (patch_path, rnd.randrange(1, size)))
            good += int(update(cli, game, env) == 0 and game_ok(game, expected))
        figure("runs through a random connection drop", good, drops)

        # 3. a server that ignores Range, after an interrupted download.
        fresh_game(game)
        server.control("fault?path=%s&rate=%d" % (patch_path, rate))
        proc = subprocess.Popen([cli, "-C", game, "update"], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        server.control("reset")
        server.control("fault?path=%s&ignore_range=1" % patch_path)
        figure("a resume against a server that ignores Range", int(update(cli, game, env) == 0 and game_ok(game, expected)), 1)
        server.control("reset")

        # 4. a 40 s stall mid-transfer: 30 s without a byte is a read failure.
        fresh_game(game)
        server.control("fault?path=%s&stall=40&stall_after=%d&times=1" % (patch_path, size // 2))
        started = time.monotonic()
        rc = update(cli, game, env)
        figure("a 40 s stall mid-transfer", int(rc == 0 and game_ok(game, expected)), 1,
               "(%.0f s)" % (time.monotonic() - started))
        server.control("reset")
    finally:
        server.stop()


def full_disk(cli, work):
    mnt = os.path.join(work, "small")
    os.makedirs(mnt)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=48m", "tmpfs", mnt], stderr=subprocess.DEVNULL).returncode:
        print("full disk: cannot mount a tmpfs here; skipped")
        return
    try:
        site, expected = one_patch_site(work, "site-disk", 20 << 20, 3)
        server = Server(site)
        env = cli_env(server, work)
        game = os.path.join(mnt, "game")
        try:
            # The download needs 20 MB and finds 18: refused up front.
            fresh_game(game)
            with open(os.path.join(game, "Data", "old.pak"), "wb") as f:
                f.write(b"o" * (30 << 20))
            rc = update(cli, game, env)
            intact = open(os.path.join(game, "Data", "game.ver")).read() == "0.1.0050\n"
            os.remove(os.path.join(game, "Data", "old.pak"))  # space freed
            rc2 = update(cli, game, env)
            figure("full disk mid-download: clear failure, then done once freed",
                   int(rc == 1 and intact and rc2 == 0 and game_ok(game, expected)), 1)
            # The download fits (20 MB) but the unpacked files do not.
            fresh_game(game)
            with open(os.path.join(game, "Data", "old.pak"), "wb") as f:
                f.write(b"o" * (10 << 20))
            rc = update(cli, game, env)
            intact = open(os.path.join(game, "Data", "game.ver")).read() == "0.1.0050\n" and \
                os.path.getsize(os.path.join(game, "Data", "old.pak")) == 10 << 20
            leftovers = [n for n in os.listdir(os.path.join(game, "Data")) if n.startswith(".kilnar-")]
            os.remove(os.path.join(game, "Data", "old.pak"))
            rc2 = update(cli, game, env)
            figure("full disk mid-extraction: nothing damaged, then done once freed",
                   int(rc == 1 and intact and not leftovers and rc2 == 0 and game_ok(game, expected)), 1)
        finally:
            server.stop()
    finally:
        subprocess.run(["umount", mnt])


def store(build, work, quick):
    writer = os.path.join(build, "tests", "store_writer")
    db = os.path.join(work, "store.sqlite3")
    acknowledged = []
    rounds = 3 if quick else 10
    seconds = 10
    steady = [subprocess.Popen([writer, db, name, "4", str(seconds)], stdout=subprocess.PIPE, text=True)
              for name in ("p1", "p2")]
    deadline = time.monotonic() + seconds
    rnd = random.Random(5)
    for r in range(rounds):
        victim = subprocess.Popen([writer, db, "victim%d" % r, "4", "10"], stdout=subprocess.PIPE, text=True)
        time.sleep(max(0.05, min(rnd.uniform(0.1, 0.9), deadline - time.monotonic())))
        victim.send_signal(signal.SIGKILL)
        out, _ = victim.communicate()
        acknowledged += out.splitlines()
    for p in steady:
        out, _ = p.communicate()
        acknowledged += out.splitlines()
    # Every value a process printed was written before it said so.
    script = ("import sqlite3,sys\n"
              "c=sqlite3.connect(sys.argv[1]); c.execute('PRAGMA integrity_check').fetchone()\n"
              "rows={(s.lower(),k.lower()):v for s,k,v in c.execute('select section,key,value from setting')}\n"
              "bad=0\n"
              "for line in sys.stdin:\n"
              "  s,k,v=line.split(); v=int(v)\n"
              "  want=v if v%2==0 else 'v%d'%v\n"
              "  bad+= rows.get((s.lower(),k.lower()))!=want\n"
              "print(bad)\n")
    checked = subprocess.run([sys.executable, "-c", script, db], input="\n".join(acknowledged) + "\n", text=True,
                             capture_output=True)
    missing = int(checked.stdout.strip() or "-1")
    figure("store: acknowledged values after %d kill -9 of a writer" % rounds,
           len(acknowledged) - missing if missing >= 0 else 0, len(acknowledged))


def self_update(cli, work, quick):
    site = os.path.join(work, "site-self")
    beta = os.path.join(site, "ThaldrisLoader", "Beta")
    os.makedirs(beta)
    new_launcher = b"#!/bin/sh\n# new launcher\n" + random.Random(9).randbytes(30 << 20)
    src = os.path.join(work, "launcher-src")
    os.makedirs(src)
    with open(os.path.join(src, "Kilnar"), "wb") as f:
        f.write(new_launcher)
    os.chmod(os.path.join(src, "Kilnar"), 0o755)
    subprocess.run(["7zz", "a", "-t7z", "-mx=0", "-bso0", "-bsp0", os.path.join(beta, "Kilnar_9.9.9.9.7z"), "Kilnar"],
                   cwd=src, check=True)
    with open(os.path.join(beta, "Kilnar.ver"), "w") as f:
        f.write("9.9.9.9")
    with open(os.path.join(beta, "Thaldris.ver"), "w") as f:
        f.write("0.1.0050\n")
    old = b"#!/bin/sh\n# old launcher\n"
    server = Server(site)
    env = cli_env(server, work)
    env["PATH"] = "/nonexistent"  # the restart may not really start anything
    game = os.path.join(work, "game-self")
    good = 0
    rounds = 4 if quick else 10
    rnd = random.Random(11)
    try:
        server.control("fault?path=/ThaldrisLoader/Beta/Kilnar_9.9.9.9.7z&rate=%d" % (20 << 20))
        for _ in range(rounds):
            fresh_game(game)
            with open(os.path.join(game, "Kilnar"), "wb") as f:
                f.write(old)
            os.chmod(os.path.join(game, "Kilnar"), 0o755)
            proc = subprocess.Popen([cli, "-C", game, "update"], env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            time.sleep(rnd.uniform(0.2, 2.5))
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            # Right after the kill, before any start could repair anything, and
            # at the next start: a whole, runnable launcher.
            path = os.path.join(game, "Kilnar")
            runnable = launcher_runnable(path, (old, new_launcher))
            update(cli, game, env)
            good += int(runnable and launcher_runnable(path, (old, new_launcher)))
    finally:
        server.stop()
    figure("self-update killed at random moments: a whole launcher at once", good, rounds)


def launcher_runnable(path, contents):
    return os.path.isfile(path) and os.access(path, os.X_OK) and open(path, "rb").read() in contents


def self_update_watch(cli, work):
    """A watcher polls the launcher's name while a self-update runs."""
    site = os.path.join(work, "site-watch")
    beta = os.path.join(site, "ThaldrisLoader", "Beta")
    os.makedirs(beta)
    src = os.path.join(work, "watch-src")
    os.makedirs(src)
    with open(os.path.join(src, "Kilnar"), "wb") as f:
        f.write(b"#!/bin/sh\n# new launcher\n" + random.Random(13).randbytes(30 << 20))
    os.chmod(os.path.join(src, "Kilnar"), 0o755)
    subprocess.run(["7zz", "a", "-t7z", "-mx=0", "-bso0", "-bsp0", os.path.join(beta, "Kilnar_9.9.9.9.7z"), "Kilnar"],
                   cwd=src, check=True)
    for name, text in (("Kilnar.ver", "9.9.9.9"), ("Thaldris.ver", "0.1.0050\n")):
        with open(os.path.join(beta, name), "w") as f:
            f.write(text)
    server = Server(site)
    env = cli_env(server, work)
    env["PATH"] = "/nonexistent"
    game = os.path.join(work, "game-watch")
    fresh_game(game)
    path = os.path.join(game, "Kilnar")
    with open(path, "wb") as f:
        f.write(b"#!/bin/sh\n# old launcher\n")
    os.chmod(path, 0o755)
    polls = missing = 0
    try:
        proc = subprocess.Popen([cli, "-C", game, "update"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while proc.poll() is None:
            polls += 1
            missing += int(not os.access(path, os.X_OK))
        rc = proc.returncode
    finally:
        server.stop()
    figure("self-update: polls that found Kilnar runnable (exit %d)" % rc, polls - missing, polls)


def clean_closes(cli, work, quick):
    """A server that closes the connection cleanly every 7 MB of a 30 MiB patch."""
    site, expected = one_patch_site(work, "site-close", 30 << 20, 17)
    server = Server(site)
    env = cli_env(server, work)
    game = os.path.join(work, "game-close")
    fresh_game(game)
    try:
        server.control("fault?path=/ThaldrisLoader/Beta/Thaldris_0.1.0051&close_after=%d" % (7 << 20))
        started = time.monotonic()
        rc = update(cli, game, env, timeout=120)
        asked = [r for r in json.loads(server.control("requests")) if r["path"].endswith("Thaldris_0.1.0051")]
        figure("a 30 MiB patch through a clean close every 7 MB", int(rc == 0 and game_ok(game, expected)), 1,
               "(exit %d, %d requests, %.1f s)" % (rc, len(asked), time.monotonic() - started))
    finally:
        server.stop()


def endless(cli, work):
    """A resume with 100 bytes left, answered by a server that never stops sending."""
    site, expected = one_patch_site(work, "site-endless", 1 << 20, 19)
    server = Server(site)
    env = cli_env(server, work)
    game = os.path.join(work, "game-endless")
    fresh_game(game)
    archive = os.path.join(site, "ThaldrisLoader", "Beta", "Thaldris_0.1.0051")
    data = open(archive, "rb").read()
    os.makedirs(os.path.join(game, "Patch"))
    with open(os.path.join(game, "Patch", "Thaldris_0.1.0051.zip"), "wb") as f:
        f.write(data[:-100] + b"\0" * 100)
    with open(os.path.join(game, "Patch", "Thaldris_0.1.0051.len"), "wb") as f:
        f.write((len(data) - 100).to_bytes(4, "little"))
    try:
        server.control("fault?path=/ThaldrisLoader/Beta/Thaldris_0.1.0051&endless=1&rate=%d" % (1 << 20))
        started = time.monotonic()
        try:
            rc = update(cli, game, env, timeout=10)
        except subprocess.TimeoutExpired:
            rc = -1
        asked = [r for r in json.loads(server.control("requests")) if r["path"].endswith("Thaldris_0.1.0051")]
        sent = sum(r["sent"] or 0 for r in asked)
        figure("a resume answered with endless data ends", int(rc == 0 and game_ok(game, expected)), 1,
               "(exit %d, %.1f MB sent, %.1f s)" % (rc, sent / 1e6, time.monotonic() - started))
    finally:
        server.stop()


def silent_stop(cli, work):
    """Ctrl-C while the launcher version file is asked from a server that never answers."""
    site, _ = one_patch_site(work, "site-silent", 1000, 23)
    server = Server(site)
    env = cli_env(server, work)
    game = os.path.join(work, "game-silent")
    fresh_game(game)
    try:
        server.control("fault?path=/ThaldrisLoader/Beta/Kilnar.ver&silent=600")
        proc = subprocess.Popen([cli, "-C", game, "update"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        try:
            rc = proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            rc = -1
        figure("Ctrl-C against a silent server", int(rc == 130), 1,
               "(exit %d after %.1f s)" % (rc, time.monotonic() - sent))
    finally:
        server.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--only", nargs="+", metavar="NAME", help="run only these loops")
    args = ap.parse_args()
    cli = os.path.join(args.build, "src", "kilnar-cli")
    work = tempfile.mkdtemp(prefix="kilnar-soak-")
    loops = {
        "downloads": lambda: downloads(cli, work, args.quick),
        "clean-closes": lambda: clean_closes(cli, work, args.quick),
        "endless": lambda: endless(cli, work),
        "silent-stop": lambda: silent_stop(cli, work),
        "full-disk": lambda: full_disk(cli, work),
        "store": lambda: store(args.build, work, args.quick),
        "self-update": lambda: self_update(cli, work, args.quick),
        "self-update-watch": lambda: self_update_watch(cli, work),
    }
    for name in args.only or []:
        if name not in loops:
            ap.error("no loop %s; the loops: %s" % (name, ", ".join(loops)))
    try:
        for name, loop in loops.items():
            if not args.only or name in args.only:
                loop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    good = sum(1 for _, g, t in FIGURES if g == t)
    print("%d of %d figures at their goal" % (good, len(FIGURES)))
    return 0 if good == len(FIGURES) else 1


if __name__ == "__main__":
    sys.exit(main())
