#!/usr/bin/env python3
"""Verify and repair benchmarks: each figure side by side with doing the same
by hand (sha256sum, curl), in one run, on loopback from a real nginx.

    content_bench.py --cli build/src/kilnar-cli --tool build/bench/bench_tool [--mib 2048] [--work DIR]
                     [--runs 3]

An install of --mib MiB (eight equal files of random and text-like stretches,
an executable, a few dozen small files and the settings file the game
rewrites) is made from fixed seeds, published as a version's content form
by kilnar-publish content with a fresh key, served by nginx on loopback, and
installed by copying the folder and writing Data/game.ver. Then, from the
page cache:

  verify   kilnar-cli verify against sha256sum over the same files two at a
           time (xargs -n1 -P2), interleaved; its peak RSS; its CPU split.
  repair   one byte flipped in the middle of the first big file, then
           kilnar-cli repair --limit-rate 50M: the chunk bytes nginx sent for
           it against two chunks' stored sizes, and its time against verify's
           own time on the damaged install plus curl's fetch of the same
           chunks at the same rate. Beside it, the anchors: that file
           re-downloaded whole as the 7z chain would (a 7z of it, LZMA2 -mx1),
           and a whole-file heal (all of the file's chunks), each fetched by
           curl at the same rate.

Prints one line per figure next to its goal; a command that fails prints its
exit code and counts as a missed goal.
"""

import argparse
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

from update_bench import Nginx, text_block

RESULTS = []
VERSION = "0.1.0100"
# The repair and its anchors fetch at a fast player's link speed, capped by
# the client: kilnar-cli repair --limit-rate and curl --limit-rate. nginx's
# limit_rate lets each request's first second of bytes through at once, so
# it would leave a 1 MiB chunk uncapped.
RATE = "50M"
MIB = 1 << 20


# --- The install --------------------------------------------------------------------------------------------------


def make_pak(path, size, seed):
    """A game archive: stretches of 1 to 16 MiB, random (packed textures and
    sound) and text-like (scripts, tables) in turn, starting at random."""
    rnd = random.Random(seed)
    written = 0
    random_turn = rnd.random() < 0.5
    with open(path, "wb") as f:
        while written < size:
            n = min(size - written, rnd.randint(1, 16) * MIB)
            f.write(rnd.randbytes(n) if random_turn else text_block(rnd, n))
            written += n
            random_turn = not random_turn


def make_install(src, mib):
    """The game folder as the studio publishes it. Returns the big files'
    paths, relative to `src`."""
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(os.path.join(src, "Data", "Config"))
    os.makedirs(os.path.join(src, "Data", "Paks"))
    os.makedirs(os.path.join(src, "Data", "Scripts"))
    per = mib * MIB // 8
    big = []
    for i in range(8):
        rel = "Data/Paks/pak%d.pak" % i
        make_pak(os.path.join(src, rel), per, 200 + i)
        big.append(rel)
    rnd = random.Random(300)
    exe = os.path.join(src, "Thaldris")
    with open(exe, "wb") as f:
        f.write(rnd.randbytes(3 * MIB) + text_block(rnd, MIB))
    os.chmod(exe, 0o755)
    for i in range(40):
        with open(os.path.join(src, "Data", "Scripts", "s%02d.lua" % i), "wb") as f:
            f.write(text_block(rnd, rnd.randint(1, 256) * 1024))
    with open(os.path.join(src, "Data", "Config", "cfg.ini"), "w") as f:
        f.write("[Video]\nWidth=1920\nHeight=1080\n")
    return big


def parse_manifest(path):
    """{path: (size, sha256, [(sha256, length, packed)])} of the files the
    game does not rewrite, in the manifest's order."""
    files = {}
    current = None
    with open(path, "rb") as f:
        for raw in f.read().decode().split("\n"):
            if raw.startswith("file "):
                _, size, sha, flags, name = raw.split(" ", 4)
                current = None
                if "r" not in flags:
                    current = files[name] = (int(size), sha, [])
            elif raw.startswith("chunk ") and current is not None:
                _, sha, length, packed = raw.split(" ")
                current[2].append((sha, int(length), int(packed)))
    return files


def publish(args, src, site, key_file):
    """Seconds kilnar-publish content takes for `src`."""
    publisher = os.path.join(os.path.dirname(args.cli), "kilnar-publish")
    start = time.perf_counter()
    subprocess.run([publisher, "content", src, "--version", VERSION, "--site", site, "--key", key_file], check=True,
                   stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def prepare(args, work):
    """The published site and a fresh install; (site, game, public key, the
    manifest's files, the big files)."""
    src = os.path.join(work, "src")
    site = os.path.join(work, "site")
    channel = os.path.join(site, "ThaldrisLoader", "Beta")
    key_file = os.path.join(work, "content.key")
    stamp = os.path.join(work, "made")
    cli_version = subprocess.run([args.cli, "version"], capture_output=True, text=True,
                                 env=dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"))).stdout
    if not os.path.exists(stamp):
        print("making the install: %d MiB" % args.mib, flush=True)
        shutil.rmtree(site, ignore_errors=True)
        os.makedirs(channel)
        make_install(src, args.mib)
        if os.path.exists(key_file):
            os.remove(key_file)
        pub = subprocess.run([os.path.join(os.path.dirname(args.cli), "kilnar-publish"), "keygen", key_file],
                             check=True, capture_output=True, text=True).stdout.strip().split()[-1]
        with open(os.path.join(work, "content.pub"), "w") as f:
            f.write(pub + "\n")
        with open(os.path.join(channel, "Thaldris.ver"), "w") as f:
            f.write(VERSION + "\n")
        with open(os.path.join(channel, "Kilnar.ver"), "w") as f:
            f.write(cli_version.splitlines()[0].split(": ", 1)[1])
        print("published with kilnar-publish content in %.1f s" % publish(args, src, site, key_file), flush=True)
        open(stamp, "w").close()
    with open(os.path.join(work, "content.pub")) as f:
        pub = f.read().strip()
    files = parse_manifest(os.path.join(channel, "Thaldris_%s.manifest" % VERSION))
    game = os.path.join(work, "game")
    shutil.rmtree(game, ignore_errors=True)
    subprocess.run(["cp", "-a", "--reflink=auto", src, game], check=True)
    with open(os.path.join(game, "Data", "game.ver"), "w") as f:
        f.write(VERSION + "\n")
    big = sorted(p for p in files if p.startswith("Data/Paks/"))
    return site, game, pub, files, big


# --- Measuring ----------------------------------------------------------------------------------------------------

class Run:
    """One finished command: wall seconds, exit code, its rusage (children
    it waited for included) and the first line it wrote to stderr."""

    def __init__(self, name, argv, logs, cwd=None, env=None, tool=None):
        """`name` names its output files in `logs`, the last run's kept.
        With `tool` (bench_tool), its peak RSS in KiB is kept in peak_kib:
        measured there, because the kernel charges a process with its
        memory before exec too, and this script's would be counted."""
        os.makedirs(logs, exist_ok=True)
        rss_file = os.path.join(logs, name + ".rss")
        if tool is not None:
            argv = [tool, "peak-rss", rss_file] + argv
        with open(os.path.join(logs, name + ".out"), "wb") as out, open(os.path.join(logs, name + ".err"), "wb") as err:
            start = time.perf_counter()
            proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            _, status, self.usage = os.wait4(proc.pid, 0)
            self.seconds = time.perf_counter() - start
        self.rc = os.waitstatus_to_exitcode(status)
        with open(os.path.join(logs, name + ".err"), errors="replace") as f:
            self.stderr = f.read()
        self.error = self.stderr.strip().split("\n")[0] or "no message"
        self.peak_kib = None
        if tool is not None and os.path.exists(rss_file):
            with open(rss_file) as f:
                self.peak_kib = int(f.read())
            os.remove(rss_file)
        with open(os.path.join(logs, name + ".out"), errors="replace") as f:
            self.output = f.read()

    def cpu(self):
        return self.usage.ru_utime, self.usage.ru_stime


def line(name, text, ok):
    if ok is not None:
        RESULTS.append(ok)
    print("%-62s %s%s" % (name, text, "" if ok is None else ("  ok" if ok else "  MISSED")), flush=True)


def ratio_line(name, ours, theirs, target):
    ratio = ours / theirs
    line(name, "ours %8.3f  by hand %8.3f  ratio %5.3f  target <= %.2f" % (ours, theirs, ratio, target),
         ratio <= target)


def failed_line(name, what, run):
    line(name, "%s exited %d: %s" % (what, run.rc, run.error), False)


def warm(game, names):
    """Reads every file once, so that every run below reads the page cache."""
    for name in names:
        with open(os.path.join(game, name), "rb") as f:
            while f.read(8 * MIB):
                pass


def flip_byte(path, offset):
    with open(path, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)
        f.seek(offset)
        f.write(bytes([byte[0] ^ 0xFF]))


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(8 * MIB), b""):
            h.update(piece)
    return h.hexdigest()


def curl(urls, logs):
    """Seconds curl takes to fetch `urls` one after another on one
    connection at RATE, the bodies thrown away."""
    run = Run("curl", ["curl", "-sSf", "--limit-rate", RATE] + [a for u in urls for a in ("-o", "/dev/null", u)], logs)
    if run.rc != 0:
        raise SystemExit("curl failed: %s" % run.error)
    return run.seconds


def verify_speed(args, work, game, files, env):
    """kilnar-cli verify on the intact install against sha256sum -P2, runs
    interleaved so that load elsewhere falls on both alike."""
    logs = os.path.join(work, "logs")
    names = list(files)
    listing = os.path.join(work, "sha256sum.list")
    with open(listing, "wb") as f:
        f.write(b"".join(n.encode() + b"\0" for n in names))
    warm(game, names)
    total = sum(size for size, _, _ in files.values())
    by_hand = ["sh", "-c", "xargs -0 -n1 -P2 sha256sum <'%s' >/dev/null" % listing]
    verify = [args.cli, "-C", game, "verify"]
    hand_runs, our_runs = [], []
    for _ in range(args.runs):
        hand_runs.append(Run("sha256sum", by_hand, logs, cwd=game))
        our_runs.append(Run("verify", verify, logs, env=env, tool=args.tool))
    if any(r.rc != 0 for r in hand_runs):
        raise SystemExit("sha256sum failed")
    title = "verify, %d files, %d MiB, page cache / sha256sum -P2 (s)" % (len(names), total // MIB)
    bad = [r for r in our_runs if r.rc != 0]
    if bad:
        failed_line(title, "kilnar-cli verify", bad[0])
        line("peak RSS of kilnar-cli verify", "no figure", False)
        return None
    hand = min(hand_runs, key=lambda r: r.seconds)
    ours = min(our_runs, key=lambda r: r.seconds)
    ratio_line(title, ours.seconds, hand.seconds, 1.1)
    rss = [r.peak_kib / 1024.0 for r in our_runs]
    line("peak RSS of kilnar-cli verify, the most of its runs",
         "%8.1f MiB  target < 64 MiB  (runs: %s)" % (max(rss), ", ".join("%.1f" % m for m in rss)), max(rss) < 64)
    for what, r in (("kilnar-cli verify", ours), ("sha256sum -P2", hand)):
        user, system = r.cpu()
        line("  %s: CPU split of its fastest run" % what,
             "user %6.3f s  system %6.3f s  wall %6.3f s  (no target)" % (user, system, r.seconds), None)
    print("  %.0f MB/s verified, %.0f MB/s by sha256sum" % (total / ours.seconds / 1e6, total / hand.seconds / 1e6),
          flush=True)
    return ours.seconds


def stage_split(progress, seconds):
    """[(stage, seconds)] of one kilnar-cli repair --progress=json run, from
    the ms of each stage's first line: the check, the fetch, the rebuild,
    the check after it; and the whole run last."""
    import json
    names = {("checking", 0): "check", ("downloading", 0): "fetch", ("unpacking", 0): "rebuild",
             ("checking", 1): "check after"}
    marks = []
    for text in progress.splitlines():
        try:
            event = json.loads(text)
        except ValueError:
            continue
        stage = event.get("stage")
        if stage is None:
            continue
        if stage == "verifying" or (marks and marks[-1][0] == stage):
            continue
        marks.append((stage, event.get("ms", 0) / 1000.0))
    out = []
    for i, (stage, at) in enumerate(marks):
        end = marks[i + 1][1] if i + 1 < len(marks) else seconds
        out.append((names.get((stage, sum(1 for m in marks[:i] if m[0] == stage)), stage), end - at))
    out.append(("whole", seconds))
    return out


def chunk_at(chunks, offset):
    at = 0
    for k, (_, length, _) in enumerate(chunks):
        if offset < at + length:
            return k
        at += length
    raise ValueError("offset past the file")


def make_7z_anchor(site, game, name):
    """The file alone as the chain ships files: a 7z, LZMA2 -mx1."""
    folder = os.path.join(site, "bench-anchor")
    archive = os.path.join(folder, os.path.basename(name) + ".7z")
    if not os.path.exists(archive):
        os.makedirs(folder, exist_ok=True)
        if os.path.exists(archive + ".part"):
            os.remove(archive + ".part")
        subprocess.run(["7zz", "a", "-t7z", "-m0=lzma2", "-mx1", "-bd", "-bso0", "-bsp0", archive + ".part", name],
                       cwd=game, check=True)
        os.replace(archive + ".part", archive)
    return archive


def make_heal_anchor(site, name, chunks):
    """The stored bytes of all of the file's chunks, one after another, as
    one file: fetched in one request, so that curl's cap holds (curl, like
    nginx, lets a short request through faster than its cap)."""
    folder = os.path.join(site, "bench-anchor")
    path = os.path.join(folder, os.path.basename(name) + ".chunks")
    if not os.path.exists(path):
        os.makedirs(folder, exist_ok=True)
        channel = os.path.join(site, "ThaldrisLoader", "Beta")
        with open(path + ".part", "wb") as out:
            for sha, _, _ in chunks:
                with open(os.path.join(channel, "chunks", sha[:2], sha), "rb") as f:
                    shutil.copyfileobj(f, out)
        os.replace(path + ".part", path)
    return path


def repair_cost(args, work, site, game, files, big, env, nginx):
    logs = os.path.join(work, "logs")
    name = big[0]
    path = os.path.join(game, name)
    size, file_sha, chunks = files[name]
    offset = size // 2
    k = chunk_at(chunks, offset)
    neighbours = [chunks[j][2] for j in (k - 1, k + 1) if 0 <= j < len(chunks)]
    goal_bytes = chunks[k][2] + max(neighbours, default=0)
    chunk_url = lambda sha: nginx.url("/ThaldrisLoader/Beta/chunks/%s/%s" % (sha[:2], sha))
    archive = make_7z_anchor(site, game, name)
    print("repair: one byte flipped at %d of %s (%d MiB, %d chunks), in chunk %d of %d bytes, %d stored;"
          " fetched at %s/s" % (offset, name, size // MIB, len(chunks), k, chunks[k][1], chunks[k][2], RATE),
          flush=True)
    verify = [args.cli, "-C", game, "verify"]
    repair = [args.cli, "-C", game, "repair", "--limit-rate", RATE, "--progress=json"]
    t_verify, t_repair, t_fetch, fetched, splits = [], [], [], [], []
    title = "repair of one flipped byte / its verify + curl of its chunks (s)"
    for _ in range(args.runs):
        flip_byte(path, offset)
        nginx.requests()
        v = Run("verify-damaged", verify, logs, env=env)
        if v.rc != 1:
            line("kilnar-cli verify of the damaged install: exit 1", "exited %d: %s" % (v.rc, v.error), False)
            return
        t_verify.append(v.seconds)
        nginx.requests()
        r = Run("repair", repair, logs, env=env)
        served = nginx.requests()
        if r.rc != 0:
            failed_line(title, "kilnar-cli repair", r)
            return
        if sha256_of(path) != file_sha:
            line(title, "kilnar-cli repair exited 0, but %s is still damaged" % name, False)
            return
        got = [(uri, sent) for uri, status, sent in served if "/chunks/" in uri and status in (200, 206)]
        fetched.append((sum(sent for _, sent in got), len(got), sum(sent for uri, _, sent in served
                                                                    if "/chunks/" not in uri)))
        urls = [nginx.url(uri) for uri, _ in got] or [chunk_url(chunks[k][0])]
        t_fetch.append(curl(urls, logs))
        t_repair.append(r.seconds)
        said = [l for l in r.stderr.splitlines() if l.startswith(("To repair:", "Repaired "))]
        splits.append(stage_split(r.output, r.seconds))
    ratio_line(title, min(t_repair), min(t_verify) + min(t_fetch), 1.2)
    print("  its verify %.3f s, curl of the same chunk bytes %.3f s" % (min(t_verify), min(t_fetch)), flush=True)
    split = min(splits, key=lambda x: x[-1][1])
    print("  kilnar-cli repair's stages, its fastest run: %s" % ", ".join("%s %.3f s" % (n, t) for n, t in split),
          flush=True)
    after = sum(t for n, t in split if n == "check after")
    if after:
        print("  without the check after the rebuild: %.3f s, ratio %.3f  (no target)"
              % (split[-1][1] - after, (split[-1][1] - after) / (min(t_verify) + min(t_fetch))), flush=True)
    for said_line in said:
        print("  kilnar-cli repair said: %s" % said_line, flush=True)
    chunk_bytes, count, other = max(fetched)
    line("repair: chunk bytes nginx sent (%d chunk%s)" % (count, "" if count == 1 else "s"),
         "%9d B  goal <= %d B (chunk %d and its larger neighbour, stored)" % (chunk_bytes, goal_bytes, k),
         chunk_bytes <= goal_bytes)
    print("  beside them: %d B of snapshot and manifest" % other, flush=True)
    heal = make_heal_anchor(site, name, chunks)
    whole_bytes = os.path.getsize(heal)
    t_whole = min(curl([nginx.url("/bench-anchor/" + os.path.basename(heal))], logs) for _ in range(args.runs))
    t_7z = min(curl([nginx.url("/bench-anchor/" + os.path.basename(archive))], logs) for _ in range(args.runs))
    rate = int(RATE[:-1]) * MIB
    for what, size, t in (("the file as the 7z chain ships it (LZMA2 -mx1)", os.path.getsize(archive), t_7z),
                          ("whole-file heal (its %d chunks, zstd)" % len(chunks), whole_bytes, t_whole)):
        line("  anchor: " + what, "%10d B  %7.3f s by curl, %.3f s at %s/s  (%.0fx our bytes)"
             % (size, t, size / rate, RATE, size / max(chunk_bytes, 1)), None)


def uptime():
    with open("/proc/loadavg") as f:
        return "load average %s" % " ".join(f.read().split()[:3])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--mib", type=int, default=2048, help="the install's size, in MiB (eight big files)")
    ap.add_argument("--work", default=None)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    args.cli = os.path.abspath(args.cli)
    args.tool = os.path.abspath(args.tool)
    work = os.path.abspath(args.work or tempfile.mkdtemp(prefix="kilnar-content-bench-"))
    os.makedirs(work, exist_ok=True)
    print("work folder %s, %d MiB install, %d runs; %s" % (work, args.mib, args.runs, uptime()), flush=True)
    site, game, pub, files, big = prepare(args, work)
    env = dict(os.environ, KILNAR_UPDATE_KEY=pub, XDG_CONFIG_HOME=os.path.join(work, "config"))
    nginx = Nginx(site, work, access_log=True)
    try:
        env["KILNAR_WEB_SERVER"] = nginx.url("")
        verify_speed(args, work, game, files, env)
        repair_cost(args, work, site, game, files, big, env, nginx)
    finally:
        nginx.stop()
    print("%d of %d targets met; %s" % (sum(RESULTS), len(RESULTS), uptime()), flush=True)


if __name__ == "__main__":
    sys.exit(main())
