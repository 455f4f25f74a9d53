#!/usr/bin/env python3
"""The launcher window's figures: time from start to the first page loaded,
peak memory, and CPU use while the progress bar repaints for 30 s.

    window_bench.py --kilnar build/src/Kilnar [--seconds 30]

Runs the real window under Xvfb against the dev server, with a patch that
downloads slowly so that the progress bar stays up.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TICK = os.sysconf("SC_CLK_TCK")


def proc_tree(pid):
    """pid and all its descendants."""
    out = [pid]
    try:
        children = open("/proc/%d/task/%d/children" % (pid, pid)).read().split()
    except OSError:
        return out
    for c in children:
        out += proc_tree(int(c))
    return out


def cpu_seconds(pid):
    try:
        fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except (OSError, IndexError):
        return 0.0


def status_kib(pid, key):
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith(key + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kilnar", required=True)
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--rate", type=int, default=100000, help="the patch's download rate, bytes a second")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="kilnar-window-bench-")
    site = os.path.join(work, "site")
    subprocess.run([sys.executable, os.path.join(ROOT, "tools/devserver/make_demo_site.py"), "--out", site,
                    "--size-kb", "256"], check=True, stdout=subprocess.DEVNULL)
    game = os.path.join(work, "game")
    shutil.copytree(os.path.join(site, "game-0.1.0053"), game)
    beta = os.path.join(site, "ThaldrisLoader", "Beta")
    with open(os.path.join(beta, "Thaldris.ver"), "a") as f:
        f.write("0.1.0054\n")
    with open(os.path.join(beta, "Thaldris_0.1.0054"), "wb") as f:
        # Enough for the whole measurement at the chosen rate.
        f.write(os.urandom(max(8 << 20, args.rate * (args.seconds + 30))))
    portfile = os.path.join(work, "port")
    server = subprocess.Popen([sys.executable, os.path.join(ROOT, "tools/devserver/devserver.py"), "--site", site,
                               "--port-file", portfile], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            if os.path.exists(portfile):
                break
            time.sleep(0.1)
        url = "http://127.0.0.1:%s" % open(portfile).read().strip()
        # About 100 KB/s by default: the bar stays up for the whole measurement.
        subprocess.run(["curl", "-sS", url + "/__control/fault?path=/ThaldrisLoader/Beta/Thaldris_0.1.0054&rate=%d"
                        % args.rate], check=True, stdout=subprocess.DEVNULL)
        env = dict(os.environ, KILNAR_WEB_SERVER=url, KILNAR_UPDATE_KEY="", KILNAR_TRACE="1",
                   XDG_CONFIG_HOME=os.path.join(work, "config"),
                   QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --disable-background-networking")
        if os.geteuid() == 0:
            env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
        start = time.monotonic()
        proc = subprocess.Popen(["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "sh", "-c",
                                 'echo "pid $$" >&2; exec "$0"', os.path.abspath(args.kilnar)],
                                cwd=game, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        events = {}
        pid = [None]

        def read():
            for line in proc.stderr:
                now = time.monotonic() - start
                if line.startswith("pid "):
                    pid[0] = int(line.split()[1])
                elif "first page loaded" in line and "first" not in events:
                    events["first"] = now
                elif "progress bar shown" in line and "progress" not in events:
                    events["progress"] = now

        threading.Thread(target=read, daemon=True).start()
        deadline = time.monotonic() + 60
        while ("first" not in events or "progress" not in events) and time.monotonic() < deadline:
            time.sleep(0.05)
        if "first" not in events or pid[0] is None:
            raise SystemExit("the window did not show its page")
        kilnar = pid[0]
        time.sleep(2)
        rss_before = status_kib(kilnar, "VmRSS")
        cpu_before = {p: cpu_seconds(p) for p in proc_tree(kilnar)}
        t0 = time.monotonic()
        time.sleep(args.seconds)
        elapsed = time.monotonic() - t0
        tree = proc_tree(kilnar)
        own = (cpu_seconds(kilnar) - cpu_before.get(kilnar, 0)) / elapsed * 100
        total = sum(cpu_seconds(p) - cpu_before.get(p, 0) for p in tree) / elapsed * 100
        rss_after = status_kib(kilnar, "VmRSS")
        peak_own = status_kib(kilnar, "VmHWM")
        peak_tree = sum(status_kib(p, "VmHWM") for p in tree)
        os.kill(kilnar, 15)
        proc.wait(timeout=20)
    finally:
        server.terminate()
        shutil.rmtree(work, ignore_errors=True)
    print("time to the first page loaded          %6.2f s" % events["first"])
    print("peak RSS, Kilnar process               %6.1f MiB" % (peak_own / 1024))
    print("peak RSS, Kilnar and its web processes %6.1f MiB" % (peak_tree / 1024))
    print("CPU while the progress bar repaints    %6.1f %% of a core (Kilnar), %.1f %% (with web processes), %d s"
          " at %d KB/s" % (own, total, args.seconds, args.rate // 1000))
    print("Kilnar RSS over those %d s             %6.1f -> %.1f MiB" % (args.seconds, rss_before / 1024,
                                                                         rss_after / 1024))


if __name__ == "__main__":
    main()
