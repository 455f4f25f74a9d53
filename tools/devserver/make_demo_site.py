#!/usr/bin/env python3
"""Builds the demo site: a sample game in four states and the server folder
that takes a fresh game folder through all of them.

    make_demo_site.py --out SITE [--size-kb N] [--launcher-version V] [--key KEY.pem]

SITE/ThaldrisLoader/Beta/ receives:
  ThaldrisE.ver    fresh-install list: 0.1.0000 -> 0.1.0010 (full package), then a
                   jump mark to 0.1.0050, where the fresh chain ends
  Thaldris.ver     patch list 0.1.0050 -> 0.1.0051 -> 0.1.0052 -> 0.1.0053
  Thaldris_N       7z archives (made by 7zz, LZMA2, no BCJ filter) and Thaldris_N.md5
  Kilnar.ver       the launcher version, with no line end
  Thaldris_N.sig   with --key: the Ed25519 signature of each archive (openssl)
  Thaldris.snapshot, Thaldris.snapshot.sig
                   with --key: the signed snapshot of the folder (serial 1), which a
                   launcher with a key fetches first (see the README)
SITE/accounts.txt: the demo account demo / thaldris and a portal id 42 / token demo-token.
SITE/game-N/:      the sample game as each version has it, to compare against.
"""

import argparse
import base64
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile

CODEPAGE = "cp1251"
HERE = os.path.dirname(os.path.abspath(__file__))
DEMO_LOGIN, DEMO_PASSWORD = "demo", "thaldris"
STUB_GAME = """#!/bin/sh
# Thaldris stand-in: shows how the launcher started it.
echo "thaldris: started in $(pwd)"
for a in "$@"; do echo "thaldris: arg: $a"; done
"""


def blob(seed, size):
    rnd = random.Random(seed)
    # Half random, half repetitive: compresses like real game data, somewhat.
    half = size // 2
    return rnd.randbytes(half) + bytes((i * 7) & 0xFF for i in range(size - half))


def game_states(size_kb):
    """version -> {relative path: bytes}"""
    base = {
        "Data/game.ver": b"0.1.0050\n",
        "Data/Config/cfg.ini": "[Video]\nWindow=1\nResolution=1\n[Audio]\nMusicVolume=80\n".encode(CODEPAGE),
        "Data/Textures/terrain.pak": blob(1, size_kb * 1024),
        "Data/Textures/sky.pak": blob(2, size_kb * 256),
        "Data/Sounds/music.pak": blob(3, size_kb * 512),
        "Bin64/thaldris.x64": STUB_GAME.encode(),
        "Data/Kilnar/readme.txt": "Тальдрис: файлы лаунчера\n".encode(CODEPAGE),
    }
    # The launcher's skin comes with the game.
    skin = os.path.join(HERE, "..", "..", "resources", "skin")
    for name in ("Kilnar.png", "btn.gif", "btn_done.gif", "btn@2x.gif", "btn_done@2x.gif"):
        with open(os.path.join(skin, name), "rb") as f:
            base["Data/Kilnar/" + name] = f.read()
    v51 = dict(base, **{"Data/game.ver": b"0.1.0051\n", "Data/Textures/sky.pak": blob(12, size_kb * 256)})
    v52 = dict(v51, **{"Data/game.ver": b"0.1.0052\n",
                       "Data/Maps/North/Frostvale/map.dat": blob(22, size_kb * 128),
                       "Data/Maps/North/empty.flag": b""})
    v53 = dict(v52, **{"Data/game.ver": b"0.1.0053\n", "Data/Textures/terrain.pak": blob(31, size_kb * 1024)})
    return {"0.1.0050": base, "0.1.0051": v51, "0.1.0052": v52, "0.1.0053": v53}


def write_tree(root, files):
    for rel, data in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        if rel.startswith("Bin64/"):
            os.chmod(path, 0o755)


def make_archive(files, names, target):
    """A 7z archive of `names` out of `files`, written to `target`."""
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src")
        write_tree(src, {n: files[n] for n in names})
        out = os.path.join(tmp, "out.7z")
        # LZMA2 with the executable filter off: every coder here is one the
        # launcher's reader handles.
        subprocess.run(["7zz", "a", "-t7z", "-m0=lzma2", "-mx=5", "-mf=off", "-bd", "-bso0", "-bsp0", out]
                       + sorted(names), cwd=src, check=True)
        shutil.move(out, target)


def statement(name, version, data):
    # What the launcher checks a signature against: the archive's server file
    # name, its version and its SHA-256.
    return ("Thaldris update signature v1\nfile: %s\nversion: %s\nsha256: %s\n"
            % (name, version, hashlib.sha256(data).hexdigest())).encode(CODEPAGE)


def sign(key, name, version, data, target):
    with tempfile.TemporaryDirectory() as tmp:
        msg = os.path.join(tmp, "statement")
        with open(msg, "wb") as f:
            f.write(statement(name, version, data))
        sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", msg],
                             check=True, capture_output=True).stdout
    with open(target, "w") as f:
        f.write(base64.b64encode(sig).decode() + "\n")


def sign_bytes(key, data):
    with tempfile.TemporaryDirectory() as tmp:
        msg = os.path.join(tmp, "message")
        with open(msg, "wb") as f:
            f.write(data)
        sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", msg],
                             check=True, capture_output=True).stdout
    return base64.b64encode(sig).decode() + "\n"


PIECE = 1 << 20


def write_snapshot(beta, key, texts, archives):
    # The lists and every archive, with the SHA-256 of each 1 MiB piece of an
    # archive; signed over "kilnar-snapshot-v1\n" and the exact text.
    lines = ["kilnar-snapshot 1", "serial 1"]
    for name in texts + archives:
        with open(os.path.join(beta, name), "rb") as f:
            data = f.read()
        lines.append("file %s %d %s" % (name, len(data), hashlib.sha256(data).hexdigest()))
        if name in archives:
            lines += ["piece " + hashlib.sha256(data[i:i + PIECE]).hexdigest() for i in range(0, len(data), PIECE)]
    text = ("\n".join(lines) + "\n").encode(CODEPAGE)
    with open(os.path.join(beta, "Thaldris.snapshot"), "wb") as f:
        f.write(text)
    with open(os.path.join(beta, "Thaldris.snapshot.sig"), "w") as f:
        f.write(sign_bytes(key, b"kilnar-snapshot-v1\n" + text))


def public_key(key):
    der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    return base64.b64encode(der[-32:]).decode()


def publish(beta, version, files, names, key):
    name = "Thaldris_" + version
    target = os.path.join(beta, name)
    make_archive(files, names, target)
    with open(target, "rb") as f:
        data = f.read()
    with open(target + ".md5", "w") as f:
        f.write(hashlib.md5(data).hexdigest())
    if key:
        sign(key, name, version, data, target + ".sig")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--size-kb", type=int, default=2048, help="size of the largest sample file")
    ap.add_argument("--launcher-version", default="1.0.0.1")
    ap.add_argument("--key", help="Ed25519 private key (PEM) to sign the archives with")
    args = ap.parse_args()
    if shutil.which("7zz") is None:
        sys.exit("make_demo_site: 7zz is missing (Debian package 7zip)")

    beta = os.path.join(args.out, "ThaldrisLoader", "Beta")
    os.makedirs(beta, exist_ok=True)
    states = game_states(args.size_kb)
    for version, files in states.items():
        game = os.path.join(args.out, "game-" + version)
        shutil.rmtree(game, ignore_errors=True)
        write_tree(game, files)

    # The full package carries 0.1.0050's files; the fresh list then jumps there.
    publish(beta, "0.1.0010", states["0.1.0050"], list(states["0.1.0050"]), args.key)
    versions = list(states)
    for old, new in zip(versions, versions[1:]):
        changed = [n for n, data in states[new].items() if states[old].get(n) != data]
        publish(beta, new, states[new], changed, args.key)

    lists = {
        "ThaldrisE.ver": "0.1.0000\n0.1.0010\n*0.1.0050\n",
        "Thaldris.ver": "".join(v + "\n" for v in versions),
        "Kilnar.ver": args.launcher_version,
    }
    for name, text in lists.items():
        with open(os.path.join(beta, name), "wb") as f:
            f.write(text.encode(CODEPAGE))

    with open(os.path.join(args.out, "accounts.txt"), "w", encoding="utf-8") as f:
        f.write("# login, MD5 of the password's %s bytes\n" % CODEPAGE)
        f.write("account %s %s\n" % (DEMO_LOGIN, hashlib.md5(DEMO_PASSWORD.encode(CODEPAGE)).hexdigest()))
        f.write("portal 42 demo-token %s %s\n" % (DEMO_LOGIN, DEMO_PASSWORD))
    if args.key:
        write_snapshot(beta, args.key, list(lists), ["Thaldris_0.1.0010"] + ["Thaldris_" + v for v in versions[1:]])
        with open(os.path.join(args.out, "update-key.pub"), "w") as f:
            f.write(public_key(args.key) + "\n")
    print("demo site: %s (account %s / %s)" % (args.out, DEMO_LOGIN, DEMO_PASSWORD))


if __name__ == "__main__":
    main()
