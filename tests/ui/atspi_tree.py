#!/usr/bin/python3
"""Reads an application's accessible tree as a screen reader does, over
AT-SPI, and checks that the given (role, name) pairs are in it.

    atspi_tree.py APP_NAME "role:name" ...

Exits 0 when every pair is found within 15 s, 1 otherwise, printing the tree
it read. Needs python3-pyatspi and a session bus with the AT-SPI bus."""

import sys
import time

import pyatspi


def walk(acc, depth, out, pairs):
    out.append("  " * depth + "%s: %s" % (acc.getRoleName(), acc.name))
    pairs.add("%s:%s" % (acc.getRoleName(), acc.name))
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            walk(child, depth + 1, out, pairs)


def main():
    app_name, wanted = sys.argv[1], set(sys.argv[2:])
    deadline = time.time() + 15
    out, pairs = [], set()
    while time.time() < deadline:
        apps = [a for a in pyatspi.Registry.getDesktop(0) if a is not None and a.name == app_name]
        if apps:
            out, pairs = [], set()
            try:
                walk(apps[0], 0, out, pairs)
            except Exception as error:  # the tree changed while it was read
                out.append("error: %s" % error)
            if wanted <= pairs:
                return 0
        time.sleep(0.3)
    print("\n".join(out))
    print("missing:", sorted(wanted - pairs))
    return 1


if __name__ == "__main__":
    sys.exit(main())
