#!/usr/bin/env python3
"""Many players at once, behind a caching edge and across mirrors, on loopback:

  edge     an update through the sample nginx edge (tools/nginx/edge.conf.in)
           in front of the dev server, cold cache then warm: the origin's
           request counts;
  mirrors  the archives' web server answers 503, one mirror stalls, one resets
           mid-transfer, one is good: the update's time against a clean run;
  herd     50 kilnar-cli update at once through the edge while the origin is
           down for 20 s: the most origin (and edge) requests in any one
           second after it came back, with the growing pause and with the
           fixed 1 s pause of earlier launchers (KILNAR_RETRY_PAUSE_MS=1000);
           then the same 50 straight at the origin while it answers 503 for
           the archives for 20 s, where no edge absorbs the herd.

    cdn_soak.py --build BUILD_DIR [--only edge|mirrors|herd ...] [--clients N]
"""

import argparse
import collections
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import soak  # noqa: E402  (its site and game helpers)

ROOT = soak.ROOT
BETA = "/ThaldrisLoader/Beta/"
SMALL = (".ver", ".md5", ".sig", ".snapshot")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, proc, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("server exited")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("server did not start on %d" % port)


class Origin:
    """The dev server on a port of our choosing, so that it can come back on it."""

    def __init__(self, site, port=None):
        self.site = site
        self.port = port or free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "tools/devserver/devserver.py"), "--site",
                                      self.site, "--port", str(self.port)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port, self.proc)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()

    def control(self, what):
        return urllib.request.urlopen(self.url + "/__control/" + what, timeout=30).read().decode()

    def requests(self):
        return json.loads(self.control("requests"))


class Edge:
    """nginx with the sample edge configuration, its cache in a fresh folder,
    logging every request with its time."""

    def __init__(self, work, origin_url):
        self.prefix = tempfile.mkdtemp(prefix="edge-", dir=work)
        os.makedirs(os.path.join(self.prefix, "logs"))
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.log = os.path.join(self.prefix, "logs", "access.log")
        with open(os.path.join(ROOT, "tools/nginx/edge.conf.in")) as f:
            conf = f.read()
        conf = (conf.replace("@PREFIX@", self.prefix).replace("@PORT@", str(self.port))
                .replace("@ORIGIN@", origin_url).replace("@USER@", "user root;" if os.geteuid() == 0 else ""))
        conf = conf.replace("access_log off;", "log_format timed '$msec $status $uri';\n  access_log %s timed;" % self.log)
        with open(os.path.join(self.prefix, "nginx.conf"), "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(["nginx", "-p", self.prefix, "-c", os.path.join(self.prefix, "nginx.conf"), "-e",
                                      os.path.join(self.prefix, "logs", "error.log")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port, self.proc)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()

    def logged(self):
        out = []
        with open(self.log) as f:
            for line in f:
                t, status, uri = line.split()
                out.append((float(t), int(status), uri))
        return out


def chain_site(work, name, patches, size, seed):
    """Kilnar.ver, a patch list 0.1.0050 -> 0.1.0050+patches, and one stored
    7z patch of `size` random bytes per step. Returns the site, the archive
    paths and the expected game files."""
    site = os.path.join(work, name)
    beta = os.path.join(site, "ThaldrisLoader", "Beta")
    os.makedirs(beta)
    rnd = random.Random(seed)
    versions = ["0.1.%04d" % (50 + i) for i in range(patches + 1)]
    expected = {}
    for i, version in enumerate(versions[1:]):
        files = {"Data/game.ver": (version + "\n").encode(), "Data/part%d.pak" % i: rnd.randbytes(size)}
        soak.make_patch(beta, version, files, work)
        expected.update({n: soak.hashlib.md5(d).hexdigest() for n, d in files.items()})
    with open(os.path.join(beta, "Kilnar.ver"), "w") as f:
        f.write("1.0.0.1")
    with open(os.path.join(beta, "Thaldris.ver"), "w") as f:
        f.write("\n".join(versions) + "\n")
    archives = [BETA + "Thaldris_" + v for v in versions[1:]]
    return site, archives, expected


def env_for(url, work, **extra):
    env = dict(os.environ, KILNAR_WEB_SERVER=url, KILNAR_UPDATE_KEY="", XDG_CONFIG_HOME=os.path.join(work, "cfg"))
    env.update(extra)
    return env


def run_update(cli, game, env, args=(), timeout=600):
    started = time.monotonic()
    rc = subprocess.run([cli, "-C", game, "update"] + list(args), env=env, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL, timeout=timeout).returncode
    return rc, time.monotonic() - started


def kind(path):
    return "small" if path.split("?")[0].endswith(SMALL) else "archive"


def counts(requests):
    c = collections.Counter(kind(r["path"]) for r in requests)
    return "%d requests (%d archive, %d small files)" % (len(requests), c["archive"], c["small"])


def edge_loop(cli, work):
    site, _, expected = chain_site(work, "site-edge", 3, 6 << 20, 1)
    origin = Origin(site)
    edge = Edge(work, origin.url)
    try:
        for run in ("cold", "warm"):
            game = os.path.join(work, "game-edge-" + run)
            soak.fresh_game(game)
            origin.control("reset")
            rc, took = run_update(cli, game, env_for(edge.url, work))
            seen = origin.requests()
            ok = rc == 0 and soak.game_ok(game, expected)
            archive_requests = sum(1 for r in seen if kind(r["path"]) == "archive")
            # Warm: no archive byte from the origin.
            goal = ok and (run == "cold" or archive_requests == 0)
            soak.figure("edge, %s cache: update of 3 x 6 MiB patches" % run, int(goal), 1,
                        "(exit %d, %.1f s; origin saw %s)" % (rc, took, counts(seen)))
            time.sleep(2.5)  # the small files' 2 s at the edge run out: a player a little later
    finally:
        edge.stop()
        origin.stop()


def mirrors_loop(cli, work):
    size, rate = 12 << 20, 3 << 19  # 3 patches of 12 MiB at 1.5 MiB/s: about 24 s clean
    site, archives, expected = chain_site(work, "site-mirrors", 3, size, 2)
    primary = Origin(site)
    stalling, resetting, good = Origin(site), Origin(site), Origin(site)
    try:
        # Clean: everything from the web server, at the rate every source has here.
        for path in archives:
            primary.control("fault?path=%s&rate=%d" % (path, rate))
        game = os.path.join(work, "game-mirrors-clean")
        soak.fresh_game(game)
        rc, clean = run_update(cli, game, env_for(primary.url, work))
        clean_ok = rc == 0 and soak.game_ok(game, expected)

        # Faults: the web server answers 503 for the archives; the first mirror
        # stalls after 1 MiB, the second resets after 2 MiB, the third is good.
        primary.control("reset")
        for path in archives:
            primary.control("fault?path=%s&status=503" % path)
            stalling.control("fault?path=%s&rate=%d&stall=600&stall_after=%d" % (path, rate, 1 << 20))
            resetting.control("fault?path=%s&rate=%d&drop_after=%d" % (path, rate, 2 << 20))
            good.control("fault?path=%s&rate=%d" % (path, rate))
        game = os.path.join(work, "game-mirrors-faults")
        soak.fresh_game(game)
        mirrors = ["--mirror=%s%s" % (s.url, BETA) for s in (stalling, resetting, good)]
        rc, faulty = run_update(cli, game, env_for(primary.url, work), mirrors)
        ok = clean_ok and rc == 0 and soak.game_ok(game, expected)
        ratio = faulty / clean
        served = ", ".join("%s %d" % (n, sum(1 for r in s.requests() if kind(r["path"]) == "archive"))
                           for n, s in (("503", primary), ("stall", stalling), ("reset", resetting), ("good", good)))
        soak.figure("mirrors: 503, stall, reset, good; time <= 1.3 x clean", int(ok and ratio <= 1.3), 1,
                    "(clean %.1f s, with faults %.1f s = %.2f x; archive requests: %s)" % (clean, faulty, ratio, served))
    finally:
        for s in (primary, stalling, resetting, good):
            s.stop()


def peak_per_second(times, since):
    per = collections.Counter(int(t - since) for t in times if t >= since)
    return max(per.values()) if per else 0, len([t for t in times if t >= since])


def herd_once(cli, work, site, archives, expected, clients, outage, fixed):
    label = "fixed" if fixed else "growing"
    origin = Origin(site)
    edge = Edge(work, origin.url)
    procs = []
    try:
        # The edge holds the small files (stale copies serve while the origin
        # is down), not the new archives: a patch just released.
        for name in ["Kilnar.ver", "Thaldris.ver"] + [a.rsplit("/", 1)[1] + ".md5" for a in archives]:
            urllib.request.urlopen(edge.url + BETA + name, timeout=10).read()
        origin.stop()
        extra = {"KILNAR_RETRY_PAUSE_MS": "1000"} if fixed else {}
        env = env_for(edge.url, work, **extra)
        games = []
        for i in range(clients):
            game = os.path.join(work, "herd-%s-%d" % (label, i))
            soak.fresh_game(game)
            games.append(game)
            procs.append(subprocess.Popen([cli, "-C", game, "update"], env=env, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL))
        time.sleep(outage)
        origin.start()
        back = time.time()
        deadline = time.monotonic() + 240
        codes = []
        for p in procs:
            try:
                codes.append(p.wait(timeout=max(1, deadline - time.monotonic())))
            except subprocess.TimeoutExpired:
                p.kill()
                codes.append(p.wait())
        finished = time.time() - back
        good = sum(1 for rc, g in zip(codes, games) if rc == 0 and soak.game_ok(g, expected))
        origin_peak, origin_total = peak_per_second([r["time"] for r in origin.requests()], back)
        edge_times = [t for t, _, uri in edge.logged()]
        edge_peak, edge_total = peak_per_second(edge_times, back)
        for g in games:
            shutil.rmtree(g, ignore_errors=True)
        return good, origin_peak, origin_total, edge_peak, edge_total, finished
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        edge.stop()
        origin.stop()


def herd_direct_once(cli, work, site, archives, expected, clients, outage, fixed):
    """The same herd without an edge to absorb it: the launchers reach the
    origin, which serves the small files but answers 503 (no Retry-After) for
    the archives until it recovers."""
    label = "direct-fixed" if fixed else "direct-growing"
    origin = Origin(site)
    procs = []
    try:
        for path in archives:
            origin.control("fault?path=%s&status=503" % path)
        extra = {"KILNAR_RETRY_PAUSE_MS": "1000"} if fixed else {}
        env = env_for(origin.url, work, **extra)
        games = []
        for i in range(clients):
            game = os.path.join(work, "herd-%s-%d" % (label, i))
            soak.fresh_game(game)
            games.append(game)
            procs.append(subprocess.Popen([cli, "-C", game, "update"], env=env, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL))
        time.sleep(outage)
        failing = len(origin.requests())
        origin.control("reset")  # the faults go, and the log starts again
        back = time.time()
        deadline = time.monotonic() + 240
        codes = []
        for p in procs:
            try:
                codes.append(p.wait(timeout=max(1, deadline - time.monotonic())))
            except subprocess.TimeoutExpired:
                p.kill()
                codes.append(p.wait())
        finished = time.time() - back
        good = sum(1 for rc, g in zip(codes, games) if rc == 0 and soak.game_ok(g, expected))
        peak, total = peak_per_second([r["time"] for r in origin.requests()], back)
        for g in games:
            shutil.rmtree(g, ignore_errors=True)
        return good, peak, total, failing, finished
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        origin.stop()


def herd_loop(cli, work, clients):
    outage = 20
    site, archives, expected = chain_site(work, "site-herd", 3, 2 << 20, 3)
    results = {}
    for fixed in (False, True):
        results[fixed] = herd_once(cli, work, site, archives, expected, clients, outage, fixed)
        good, o_peak, o_total, e_peak, e_total, finished = results[fixed]
        soak.figure("herd: %d updates through the edge, origin down %d s, %s pause" %
                    (clients, outage, "fixed 1 s" if fixed else "growing"), good, clients,
                    "(after it came back: origin peak %d/s of %d, edge peak %d/s of %d; all done in %.0f s)" %
                    (o_peak, o_total, e_peak, e_total, finished))
    for fixed in (False, True):
        good, peak, total, failing, finished = herd_direct_once(cli, work, site, archives, expected, clients, outage,
                                                                fixed)
        soak.figure("herd: %d updates, no edge, archives 503 for %d s, %s pause" %
                    (clients, outage, "fixed 1 s" if fixed else "growing"), good, clients,
                    "(%d requests while failing; after: origin peak %d/s of %d; all done in %.0f s)" %
                    (failing, peak, total, finished))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--only", nargs="+", metavar="NAME", choices=("edge", "mirrors", "herd"))
    ap.add_argument("--clients", type=int, default=50)
    args = ap.parse_args()
    cli = os.path.join(args.build, "src", "kilnar-cli")
    work = tempfile.mkdtemp(prefix="kilnar-cdn-")
    loops = {
        "edge": lambda: edge_loop(cli, work),
        "mirrors": lambda: mirrors_loop(cli, work),
        "herd": lambda: herd_loop(cli, work, args.clients),
    }
    try:
        for name, loop in loops.items():
            if not args.only or name in args.only:
                loop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    good = sum(1 for _, g, t in soak.FIGURES if g == t)
    print("%d of %d figures at their goal" % (good, len(soak.FIGURES)))
    return 0 if good == len(soak.FIGURES) else 1


if __name__ == "__main__":
    sys.exit(main())
