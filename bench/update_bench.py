#!/usr/bin/env python3
"""Update engine benchmarks: each figure side by side with doing the same by
hand (curl, md5sum, 7zz), in one run, on loopback from a real nginx.

    update_bench.py --cli build/src/kilnar-cli --tool build/bench/bench_tool [--mib 1024] [--work DIR]
                    [--only throttled|mix] [--timeline]

Prints one line per figure: ours, theirs, the ratio and the target.
"""

import argparse
import hashlib
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time

RESULTS = []


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Nginx:
    def __init__(self, root, work, limit_rate=None, access_log=False):
        """limit_rate: nginx's per-connection cap, e.g. "50m" (MiB a second).
        access_log: one line a request in `self.access_log`: the URI, the
        status and the body bytes sent (see requests())."""
        self.prefix = os.path.join(work, "nginx" if limit_rate is None else "nginx-" + limit_rate)
        self.access_log = os.path.join(self.prefix, "logs", "access.log")
        os.makedirs(os.path.join(self.prefix, "logs"), exist_ok=True)
        self.port = free_port()
        conf = os.path.join(self.prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(("daemon off;\n%s"
                     "worker_processes 1;\npid %s/nginx.pid;\nerror_log %s/logs/error.log warn;\n"
                     "events { worker_connections 64; }\n"
                     "http { %s sendfile on; default_type application/octet-stream;\n"
                     "  client_body_temp_path %s/b; proxy_temp_path %s/p; fastcgi_temp_path %s/f;\n"
                     "  uwsgi_temp_path %s/u; scgi_temp_path %s/s;\n"
                     "  server { listen 127.0.0.1:%d; root %s; %s} }\n")
                    % ("user root;\n" if os.geteuid() == 0 else "", *([self.prefix] * 2),
                       "log_format bytes '$request_uri $status $body_bytes_sent'; access_log %s bytes;"
                       % self.access_log if access_log else "access_log off;",
                       *([self.prefix] * 5), self.port, root,
                       "" if limit_rate is None else "limit_rate %s; " % limit_rate))
        self.proc = subprocess.Popen(["nginx", "-p", self.prefix, "-c", conf, "-e",
                                      os.path.join(self.prefix, "logs/error.log")])
        for _ in range(250):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.1).close()
                return
            except OSError:
                time.sleep(0.02)
        raise SystemExit("nginx did not start")

    def requests(self):
        """The logged requests since the last call, as (uri, status, body
        bytes); the log starts over. nginx writes a request's line once it
        has sent the last byte, which its client may already have read: a
        marker request, served after every earlier one by the one worker,
        is awaited first. nginx appends, so emptying the file under it is
        safe."""
        self.marks = getattr(self, "marks", 0) + 1
        marker = "/.bench-mark-%d" % self.marks
        subprocess.run(["curl", "-s", "-o", "/dev/null", self.url(marker)], check=True)
        for _ in range(500):
            with open(self.access_log) as f:
                text = f.read()
            if marker + " " in text:
                break
            time.sleep(0.01)
        else:
            raise SystemExit("nginx did not log %s" % marker)
        with open(self.access_log, "r+") as f:
            lines = f.read().splitlines()
            f.truncate(0)
        out = []
        for line in lines:
            uri, status, sent = line.rsplit(" ", 2)
            if uri.startswith("/.bench-mark-"):
                continue
            out.append((uri, int(status), int(sent)))
        return out

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def timed(argv, cwd=None, env=None):
    """(seconds, peak RSS in KiB) of one command."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("failed: %s" % " ".join(argv))
    return seconds, usage.ru_maxrss


def peak_rss(tool, argv, env, work):
    """Peak RSS in KiB of one command, measured by bench_tool peak-rss: the
    kernel charges a process with its memory before exec too, and a child
    started straight from this script would carry the script's."""
    out = os.path.join(work, "peak-rss")
    proc = subprocess.run([tool, "peak-rss", out] + argv, env=env, stdout=subprocess.DEVNULL)
    if proc.returncode != 0:
        raise SystemExit("failed: %s" % " ".join(argv))
    with open(out) as f:
        return int(f.read())


def best_of(n, fn):
    return min(fn() for _ in range(n))


def report(name, ours, theirs, target, better):
    ratio = ours / theirs
    ok = ratio <= target if better == "lower" else ratio >= target
    RESULTS.append(ok)
    print("%-58s ours %9.3f  by hand %9.3f  ratio %5.3f  target %s %.2f  %s"
          % (name, ours, theirs, ratio, "<=" if better == "lower" else ">=", target, "ok" if ok else "MISSED"),
          flush=True)


def make_data(path, mib, seed):
    """Game-like data: incompressible blocks mixed with repetitive ones."""
    rnd = random.Random(seed)
    block = 1 << 20
    with open(path, "wb") as f:
        for i in range(mib):
            if i % 3 == 0:
                f.write(rnd.randbytes(block))
            else:
                word = rnd.randbytes(64)
                f.write((word * (block // 64))[:block])


def make_random(path, mib, seed):
    """`mib` MiB of random bytes from `seed`: what no coder shrinks."""
    rnd = random.Random(seed)
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(rnd.randbytes(1 << 20))


def text_block(rnd, size):
    """`size` bytes of text as game data holds it (configs, scripts, localised
    strings), drawn from `rnd`: lines of words drawn with Zipf's law from a
    vocabulary, whole runs of lines repeating with a changed number in front."""
    alphabet = "etaoinshrdlucmfwypvbgkqjxz"
    words = ["".join(rnd.choice(alphabet) for _ in range(rnd.randint(2, 9))) for _ in range(2000)]
    weights = [1.0 / (i + 1) for i in range(len(words))]
    pool = [(" ".join(rnd.choices(words, weights, k=rnd.randint(6, 14))).capitalize() + ".\n").encode()
            for _ in range(800)]
    out = bytearray()
    while len(out) < size:
        start = rnd.randrange(len(pool))
        out += b"%d " % rnd.randrange(100000)
        for line in pool[start:start + rnd.randint(1, 150)]:
            out += line
    return bytes(out[:size])


def make_text(path, mib, seed):
    """`mib` MiB of text_block. LZMA2 -mx1 packs it about 40:1, as the outside
    check's text packed (1.6 MiB of its 33.6)."""
    with open(path, "wb") as f:
        f.write(text_block(random.Random(seed), mib << 20))


def seven_zip(archive, src_dir, names, dictionary="16m"):
    subprocess.run(["7zz", "a", "-t7z", "-m0=lzma2", "-mx=1", "-md=" + dictionary, "-mf=off", "-ms=on",
                    "-bd", "-bso0", "-bsp0", archive] + names, cwd=src_dir, check=True)


def md5_of(path):
    md5 = hashlib.md5()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            md5.update(piece)
    return md5.hexdigest()


def url_of(nginx, version):
    return nginx.url("/ThaldrisLoader/Beta/Thaldris_" + version)


def update_by_hand(urls, patch, game):
    """Seconds a player needs to apply `urls` (patch archives, in order) by
    hand: curl, the .md5 checked with md5sum, 7zz x into `game`."""
    start = time.perf_counter()
    for url in urls:
        subprocess.run(["curl", "-sS", "-o", patch, url], check=True)
        expected = subprocess.run(["curl", "-sS", url + ".md5"], check=True, capture_output=True,
                                  text=True).stdout[:32]
        got = subprocess.run(["md5sum", patch], check=True, capture_output=True, text=True).stdout[:32]
        if got != expected:
            raise SystemExit("digest mismatch by hand")
        subprocess.run(["7zz", "x", "-y", "-bd", "-bso0", "-o" + game, patch], check=True)
        os.remove(patch)
    return time.perf_counter() - start


def throttled_chain(args, cli, work, env):
    """A chain of four patches (96 MiB unpacked each in the full run, LZMA2)
    served by nginx with limit_rate at 50 and 200 MiB/s and unthrottled: the
    whole kilnar-cli update against curl's download alone (50 MiB/s) and
    against curl + md5sum + 7zz x by hand, one patch after another (200 MiB/s,
    unthrottled)."""
    site = os.path.join(work, "chainsite")
    beta = os.path.join(site, "ThaldrisLoader", "Beta")
    os.makedirs(beta, exist_ok=True)
    versions = ["0.1.0071", "0.1.0072", "0.1.0073", "0.1.0074"]
    per = max(4, args.mib * 96 // 1024)
    src_root = os.path.join(work, "chainsrc")
    stamp = os.path.join(beta, "made-%d" % per)
    if not os.path.exists(stamp):
        for i, v in enumerate(versions):
            d = os.path.join(src_root, v)
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(os.path.join(d, "Data"))
            make_data(os.path.join(d, "Data", "chain%d.pak" % i), per, 70 + i)
            with open(os.path.join(d, "Data", "game.ver"), "w") as f:
                f.write(v + "\n")
            target = os.path.join(beta, "Thaldris_" + v)
            if os.path.exists(target + ".7z"):
                os.remove(target + ".7z")
            seven_zip(target + ".7z", d, ["Data"])
            os.replace(target + ".7z", target)
            with open(target + ".md5", "w") as f:
                f.write(md5_of(target))
            shutil.rmtree(d)
        with open(os.path.join(beta, "Thaldris.ver"), "w") as f:
            f.write("0.1.0070\n" + "".join(v + "\n" for v in versions))
        out = subprocess.run([cli, "version"], env=env, capture_output=True, text=True).stdout
        with open(os.path.join(beta, "Kilnar.ver"), "w") as f:
            f.write(out.splitlines()[0].split(": ", 1)[1])
        open(stamp, "w").close()
    # The same folder signed, as the studio publishes it: a launcher with the
    # key unpacks each archive while it arrives, one without waits for it.
    publisher = os.path.join(os.path.dirname(cli), "kilnar-publish")
    key_file = os.path.join(work, "chain.key")
    if os.path.exists(key_file):
        os.remove(key_file)
    public_key = subprocess.run([publisher, "keygen", key_file], check=True, capture_output=True,
                                text=True).stdout.strip().split()[-1]
    subprocess.run([publisher, "sign", site, "--key", key_file, "--unpacked-sizes"], check=True,
                   stdout=subprocess.DEVNULL)
    packed = sum(os.path.getsize(os.path.join(beta, "Thaldris_" + v)) for v in versions)
    print("throttled chain: 4 patches, %d MiB unpacked and %.1f MiB packed each"
          % (per, packed / 4 / 1048576.0), flush=True)
    subprocess.run(["sync"])
    game = os.path.join(work, "chaingame")
    patch = os.path.join(work, "chainpatch")

    def fresh_game():
        shutil.rmtree(game, ignore_errors=True)
        os.makedirs(os.path.join(game, "Data"))
        with open(os.path.join(game, "Data", "game.ver"), "w") as f:
            f.write("0.1.0070\n")

    for rate, name in (("50m", "50 MiB/s"), ("200m", "200 MiB/s"), (None, "unthrottled")):
        nginx = Nginx(site, work, rate)
        try:
            chain_env = dict(env, KILNAR_WEB_SERVER=nginx.url(""))

            def url(v):
                return url_of(nginx, v)

            def ours(key=""):
                fresh_game()
                return timed([cli, "-C", game, "update"], env=dict(chain_env, KILNAR_UPDATE_KEY=key))[0]

            def curl_only():
                start = time.perf_counter()
                for v in versions:
                    subprocess.run(["curl", "-sS", "-o", patch, url(v)], check=True)
                    os.remove(patch)
                return time.perf_counter() - start

            def by_hand():
                fresh_game()
                return update_by_hand([url(v) for v in versions], patch, game)

            def reached():
                with open(os.path.join(game, "Data", "game.ver")) as f:
                    if f.read().strip() != versions[-1]:
                        raise SystemExit("kilnar-cli update did not reach %s" % versions[-1])

            t_signed = best_of(args.runs, lambda: ours(public_key))
            reached()
            t_ours = best_of(args.runs, ours)
            reached()
            if rate == "50m":
                theirs, against, target = best_of(args.runs, curl_only), "curl download alone", 1.1
            else:
                theirs, against, target = best_of(args.runs, by_hand), "curl+md5sum+7zz x", 1.0
            for kind, t in (("signed", t_signed), ("unsigned", t_ours)):
                report("%s update, 4 patches, nginx %s / %s (s)" % (kind, name, against), t, theirs, target, "lower")
        finally:
            nginx.stop()

    # The speed cap, measured on the download alone: the chain's first
    # archive from unthrottled nginx, capped so that it takes about 3 s.
    nginx = Nginx(site, work)
    try:
        size = os.path.getsize(os.path.join(beta, "Thaldris_" + versions[0]))
        cap_mib = max(1, size // (3 << 20))
        cap = cap_mib << 20
        if os.path.exists(patch):
            os.remove(patch)
        seconds = timed([args.tool, "download", url_of(nginx, versions[0]), patch, "%dM" % cap_mib], env=env)[0]
        os.remove(patch)
        rate = size / seconds
        within = abs(rate / cap - 1) <= 0.1
        RESULTS.append(within)
        print("%-58s %9.2f MiB/s  cap %5.2f MiB/s  ratio %5.3f  target 0.90..1.10  %s"
              % ("DownloadFile under a %d MiB/s cap, %.0f MiB" % (cap_mib, size / 1048576.0), rate / 1048576.0,
                 cap / 1048576.0, rate / cap, "ok" if within else "MISSED"), flush=True)
    finally:
        nginx.stop()


def timeline(argv, env):
    """Runs `argv` (kilnar-cli update --progress=json) and returns its JSON
    lines, each with the seconds since the start at which it came."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    lines = []
    for line in proc.stdout:
        lines.append((time.perf_counter() - start, line.rstrip("\n")))
    if proc.wait() != 0:
        raise SystemExit("failed: %s" % " ".join(argv))
    return lines


def print_timeline(kind, lines):
    """The stages of one run, as they came: one line for each new status."""
    import json
    print("  timeline, %s:" % kind, flush=True)
    shown = None
    for t, line in lines:
        try:
            event = json.loads(line)
        except ValueError:
            continue
        status = event.get("status") or event.get("stage")
        if status is not None and status != shown:
            shown = status
            print("    %7.3f s  %s" % (t, status), flush=True)


def mix_chain(args, cli, work, env):
    """The outside check's chain: four patches, each 96 MiB unpacked in the
    full run (32 MiB random, 64 MiB text), 7zz -m0=lzma2 -mx1, about 33.6 MiB
    packed; served by nginx at 50 MiB/s. kilnar-cli update, signed and
    unsigned, against curl's download of the four archives alone, side by side
    in one run. --timeline also prints when each stage began."""
    site = os.path.join(work, "mixsite")
    beta = os.path.join(site, "ThaldrisLoader", "Beta")
    os.makedirs(beta, exist_ok=True)
    versions = ["0.1.0081", "0.1.0082", "0.1.0083", "0.1.0084"]
    scale = max(1, args.mib * 32 // 1024)  # MiB of random bytes; twice that of text
    stamp = os.path.join(beta, "made-%d" % scale)
    if not os.path.exists(stamp):
        src_root = os.path.join(work, "mixsrc")
        for i, v in enumerate(versions):
            d = os.path.join(src_root, v)
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(os.path.join(d, "Data"))
            make_random(os.path.join(d, "Data", "mix%d.pak" % i), scale, 80 + i)
            make_text(os.path.join(d, "Data", "mix%d.txt" % i), 2 * scale, 90 + i)
            with open(os.path.join(d, "Data", "game.ver"), "w") as f:
                f.write(v + "\n")
            target = os.path.join(beta, "Thaldris_" + v)
            if os.path.exists(target + ".7z"):
                os.remove(target + ".7z")
            subprocess.run(["7zz", "a", "-t7z", "-m0=lzma2", "-mx1", "-bd", "-bso0", "-bsp0", target + ".7z", "Data"],
                           cwd=d, check=True)
            os.replace(target + ".7z", target)
            with open(target + ".md5", "w") as f:
                f.write(md5_of(target))
            shutil.rmtree(d)
        with open(os.path.join(beta, "Thaldris.ver"), "w") as f:
            f.write("0.1.0080\n" + "".join(v + "\n" for v in versions))
        out = subprocess.run([cli, "version"], env=env, capture_output=True, text=True).stdout
        with open(os.path.join(beta, "Kilnar.ver"), "w") as f:
            f.write(out.splitlines()[0].split(": ", 1)[1])
        open(stamp, "w").close()
    publisher = os.path.join(os.path.dirname(cli), "kilnar-publish")
    key_file = os.path.join(work, "mix.key")
    if os.path.exists(key_file):
        os.remove(key_file)
    public_key = subprocess.run([publisher, "keygen", key_file], check=True, capture_output=True,
                                text=True).stdout.strip().split()[-1]
    subprocess.run([publisher, "sign", site, "--key", key_file, "--unpacked-sizes"], check=True,
                   stdout=subprocess.DEVNULL)
    packed = sum(os.path.getsize(os.path.join(beta, "Thaldris_" + v)) for v in versions)
    print("mixed chain: 4 patches, %d MiB unpacked (%d random, %d text) and %.1f MiB packed each"
          % (3 * scale, scale, 2 * scale, packed / 4 / 1048576.0), flush=True)
    subprocess.run(["sync"])
    game = os.path.join(work, "mixgame")
    patch = os.path.join(work, "mixpatch")

    def fresh_game():
        shutil.rmtree(game, ignore_errors=True)
        os.makedirs(os.path.join(game, "Data"))
        with open(os.path.join(game, "Data", "game.ver"), "w") as f:
            f.write("0.1.0080\n")

    def reached():
        with open(os.path.join(game, "Data", "game.ver")) as f:
            if f.read().strip() != versions[-1]:
                raise SystemExit("kilnar-cli update did not reach %s" % versions[-1])

    nginx = Nginx(site, work, "50m")
    try:
        chain_env = dict(env, KILNAR_WEB_SERVER=nginx.url(""))

        cpu = {}

        def ours(key=""):
            """Seconds of one whole update; its CPU seconds (user and system,
            every thread) are kept, the least of the runs, in `cpu`."""
            fresh_game()
            start = time.perf_counter()
            proc = subprocess.Popen([cli, "-C", game, "update"], env=dict(chain_env, KILNAR_UPDATE_KEY=key),
                                    stdout=subprocess.DEVNULL)
            _, status, usage = os.wait4(proc.pid, 0)
            t = time.perf_counter() - start
            if os.waitstatus_to_exitcode(status) != 0:
                raise SystemExit("kilnar-cli update failed on the mixed chain")
            reached()
            cpu[key] = min(cpu.get(key, 1e9), usage.ru_utime + usage.ru_stime)
            return t

        def curl_only():
            start = time.perf_counter()
            for v in versions:
                subprocess.run(["curl", "-sS", "-o", patch, url_of(nginx, v)], check=True)
                os.remove(patch)
            return time.perf_counter() - start

        # Interleaved, so that a burst of load elsewhere on the machine falls
        # on all three alike.
        t_curl, t_signed, t_ours = [], [], []
        for _ in range(args.runs):
            t_curl.append(curl_only())
            t_signed.append(ours(public_key))
            t_ours.append(ours())
        for kind, t in (("signed", min(t_signed)), ("unsigned", min(t_ours))):
            report("%s update, mixed chain, nginx 50 MiB/s / curl download alone (s)" % kind, t, min(t_curl), 1.1,
                   "lower")
        # What the update needs of the CPU, beside the link's time: while it
        # stays well below, a free core hides it behind the downloads; on a
        # machine whose cores are busy, it shows in the wall-clock figures.
        for kind, key in (("signed", public_key), ("unsigned", "")):
            print("%-58s %9.3f s CPU (user+system), %.3f s a patch  (no target)"
                  % ("  %s update, mixed chain: its CPU time" % kind, cpu[key], cpu[key] / len(versions)), flush=True)
        if args.timeline:
            for kind, key in (("signed", public_key), ("unsigned", "")):
                fresh_game()
                print_timeline(kind, timeline([cli, "-C", game, "update", "--progress=json"],
                                              dict(chain_env, KILNAR_UPDATE_KEY=key)))
    finally:
        nginx.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--work", default=None)
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--only", choices=["throttled", "mix"], default=None,
                    help="run the throttled chain, or the mixed chain, alone")
    ap.add_argument("--timeline", action="store_true",
                    help="print when each stage of the mixed chain's update began")
    args = ap.parse_args()
    cli = os.path.abspath(args.cli)
    tool = os.path.abspath(args.tool)
    work = os.path.abspath(args.work or tempfile.mkdtemp(prefix="kilnar-bench-"))
    site = os.path.join(work, "site")
    beta = os.path.join(site, "ThaldrisLoader", "Beta")
    os.makedirs(beta, exist_ok=True)
    print("work folder %s, %d MiB" % (work, args.mib), flush=True)
    if args.only is not None:
        only_env = dict(os.environ, KILNAR_UPDATE_KEY="", XDG_CONFIG_HOME=os.path.join(work, "config"))
        (throttled_chain if args.only == "throttled" else mix_chain)(args, cli, work, only_env)
        print("%d of %d targets met" % (sum(RESULTS), len(RESULTS)))
        return

    big = os.path.join(site, "big.bin")
    if not os.path.exists(big) or os.path.getsize(big) != args.mib << 20:
        make_data(big, args.mib, 1)
    src = os.path.join(work, "src")
    os.makedirs(src, exist_ok=True)
    archive = os.path.join(site, "big.7z")
    if not os.path.exists(archive):
        shutil.copyfile(big, os.path.join(src, "big.bin"))
        seven_zip(archive, src, ["big.bin"])
        os.remove(os.path.join(src, "big.bin"))
    subprocess.run(["sync"])
    nginx = Nginx(site, work)
    env = dict(os.environ, KILNAR_UPDATE_KEY="", XDG_CONFIG_HOME=os.path.join(work, "config"))
    try:
        # 1. Download throughput.
        out = os.path.join(work, "dl")
        os.makedirs(out, exist_ok=True)

        def ours_download():
            for name in os.listdir(out):
                os.remove(os.path.join(out, name))
            return timed([tool, "download", nginx.url("/big.bin"), os.path.join(out, "big.zip")], env=env)[0]

        def curl_download():
            return timed(["curl", "-sS", "-o", os.path.join(out, "curl.bin"), nginx.url("/big.bin")])[0]

        t_curl = best_of(args.runs, curl_download)
        t_curl_md5 = best_of(args.runs, lambda: timed(["md5sum", os.path.join(out, "curl.bin")])[0])
        t_ours = best_of(args.runs, ours_download)
        size = args.mib << 20
        # DownloadFile takes the archive's MD5 on the way (so that nobody reads
        # it again): its work is curl's and md5sum's. On loopback, MD5 on one
        # core is slower than the link; on a player's link it is not.
        report("DownloadFile (MD5 on the way) / curl -o, then md5sum (s)", t_ours, t_curl + t_curl_md5, 1.0, "lower")
        print("%-58s ours %9.1f  curl -o  %9.1f  ratio %5.3f  (no target: curl takes no digest)"
              % ("  DownloadFile throughput / curl -o throughput (MB/s)", size / t_ours / 1e6, size / t_curl / 1e6,
                 t_curl / t_ours), flush=True)

        # 2. MD5.
        t_ours = best_of(args.runs, lambda: timed([tool, "md5", big], env=env)[0])
        t_md5 = best_of(args.runs, lambda: timed(["md5sum", big])[0])
        report("FileMd5Hex time / md5sum time (s)", t_ours, t_md5, 1.05, "lower")

        # 3. Extraction.
        game = os.path.join(work, "game")

        def ours_extract():
            shutil.rmtree(game, ignore_errors=True)
            os.makedirs(game)
            return timed([tool, "extract", archive, game], env=env)

        def sevenzip_extract():
            shutil.rmtree(game, ignore_errors=True)
            os.makedirs(game)
            return timed(["7zz", "x", "-y", "-bd", "-bso0", "-o" + game, archive])[0]

        t_7z = best_of(args.runs, sevenzip_extract)
        runs = [ours_extract() for _ in range(args.runs)]
        t_ours = min(r[0] for r in runs)
        report("extraction time / 7zz x time (s)", t_ours, t_7z, 1.1, "lower")

        # 4. A whole update of a 3-patch chain, and its peak memory.
        chain_src = os.path.join(work, "chain")
        os.makedirs(chain_src, exist_ok=True)
        versions = ["0.1.0051", "0.1.0052", "0.1.0053"]
        per = max(1, args.mib // 4)
        if not os.path.exists(os.path.join(beta, "Thaldris_0.1.0053")):
            for i, v in enumerate(versions):
                d = os.path.join(chain_src, v)
                os.makedirs(os.path.join(d, "Data"), exist_ok=True)
                make_data(os.path.join(d, "Data", "pack%d.pak" % i), per, 10 + i)
                with open(os.path.join(d, "Data", "game.ver"), "w") as f:
                    f.write(v + "\n")
                target = os.path.join(beta, "Thaldris_" + v)
                seven_zip(target + ".7z", d, ["Data"])
                os.replace(target + ".7z", target)
                with open(target, "rb") as f:
                    md5 = hashlib.md5()
                    for piece in iter(lambda: f.read(1 << 20), b""):
                        md5.update(piece)
                with open(target + ".md5", "w") as f:
                    f.write(md5.hexdigest())
            with open(os.path.join(beta, "Thaldris.ver"), "w") as f:
                f.write("0.1.0050\n" + "".join(v + "\n" for v in versions))
            out = subprocess.run([cli, "version"], env=env, capture_output=True, text=True).stdout
            launcher = out.splitlines()[0].split(": ", 1)[1]
            with open(os.path.join(beta, "Kilnar.ver"), "w") as f:
                f.write(launcher)
        subprocess.run(["sync"])
        env["KILNAR_WEB_SERVER"] = nginx.url("")

        def fresh_game():
            shutil.rmtree(game, ignore_errors=True)
            os.makedirs(os.path.join(game, "Data"))
            with open(os.path.join(game, "Data", "game.ver"), "w") as f:
                f.write("0.1.0050\n")

        def ours_chain():
            fresh_game()
            return timed([cli, "-C", game, "update"], env=env)

        def by_hand():
            fresh_game()
            return update_by_hand([url_of(nginx, v) for v in versions], os.path.join(work, "handpatch"), game)

        t_hand = best_of(args.runs, by_hand)
        chain = [ours_chain() for _ in range(args.runs)]
        t_ours = min(r[0] for r in chain)
        report("whole kilnar-cli update, 3 patches / curl+md5sum+7zz by hand (s)", t_ours, t_hand, 1.0, "lower")

        # 5. Peak memory of an update on the big solid archive (16 MiB dictionary).
        shutil.copyfile(archive, os.path.join(beta, "Thaldris_0.1.0060"))
        with open(archive, "rb") as f:
            md5 = hashlib.md5()
            for piece in iter(lambda: f.read(1 << 20), b""):
                md5.update(piece)
        with open(os.path.join(beta, "Thaldris_0.1.0060.md5"), "w") as f:
            f.write(md5.hexdigest())
        with open(os.path.join(beta, "Thaldris.ver"), "w") as f:
            f.write("0.1.0050\n0.1.0060\n")
        fresh_game()
        rss = peak_rss(tool, [cli, "-C", game, "update"], env, work)
        RESULTS.append(rss < 64 * 1024)
        print("%-58s %9.1f MiB  target < 64 MiB  %s" % ("peak RSS of kilnar-cli update, %d MiB solid LZMA2" % args.mib,
                                                          rss / 1024, "ok" if rss < 64 * 1024 else "MISSED"))
        with open(os.path.join(beta, "Thaldris.ver"), "w") as f:
            f.write("0.1.0050\n" + "".join(v + "\n" for v in versions))
    finally:
        nginx.stop()
    # 6. The chain under nginx's limit_rate, and the speed cap.
    throttled_chain(args, cli, work, env)
    # 7. The outside check's mix under the same cap.
    mix_chain(args, cli, work, env)
    print("%d of %d targets met" % (sum(RESULTS), len(RESULTS)))


if __name__ == "__main__":
    main()
