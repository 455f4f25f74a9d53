#!/usr/bin/env python3
"""Checks a catalogue against the texts the code marks for translation.

xgettext extracts every text marked N_("...") or written as Tr("...") in the
sources (UTF-8). The check fails when
  - a marked text has no translation in the catalogue, or only an empty or
    fuzzy one;
  - a translation's placeholders ("%N", "%1") differ from its text's: the
    launcher drops such a translation at run time and shows Russian;
  - a translation has another count of ';' than its text: the settings
    dialog's lists are ';'-separated rows, and a row's place is what it
    saves (it shows such a list in Russian);
  - the catalogue translates a text the code no longer has: the text was
    changed in the code and its translation left behind under the old words.

--expect-missing first empties one translation of the catalogue (a copy),
and succeeds only when the check then reports exactly that text missing:
the check itself is checked.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile


def unquote(s):
    out = []
    i = 0
    s = s[1:-1]
    escapes = {"n": "\n", "t": "\t", '"': '"', "\\": "\\", "r": "\r", "a": "\a", "b": "\b", "f": "\f", "v": "\v"}
    while i < len(s):
        c = s[i]
        if c == "\\" and i + 1 < len(s):
            nxt = s[i + 1]
            if nxt in escapes:
                out.append(escapes[nxt])
                i += 2
                continue
            m = re.match(r"[0-7]{1,3}", s[i + 1:])
            if m:
                out.append(chr(int(m.group(0), 8)))
                i += 1 + len(m.group(0))
                continue
        out.append(c)
        i += 1
    return "".join(out)


def parse_po(path):
    """{msgid: (msgstr, fuzzy, where)} for the live entries of a .po/.pot."""
    entries = {}
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    entry = {"flags": "", "where": "", "msgid": None, "msgstr": None, "ctxt": None, "plural": False}
    field = None

    def flush():
        if entry["msgid"] is not None and entry["msgid"] != "" and entry["ctxt"] is None and not entry["plural"]:
            entries[entry["msgid"]] = (entry["msgstr"] or "", "fuzzy" in entry["flags"], entry["where"])

    for line in lines + [""]:
        line = line.strip()
        if line.startswith("#~"):
            continue
        if not line:
            flush()
            entry = {"flags": "", "where": "", "msgid": None, "msgstr": None, "ctxt": None, "plural": False}
            field = None
            continue
        if line.startswith("#,"):
            entry["flags"] += line[2:]
        elif line.startswith("#:"):
            entry["where"] += line[2:].strip() + " "
        elif line.startswith("#"):
            continue
        elif line.startswith("msgctxt "):
            field = "ctxt"
            entry["ctxt"] = unquote(line[8:])
        elif line.startswith("msgid_plural "):
            field = None
            entry["plural"] = True
        elif line.startswith("msgid "):
            if entry["msgid"] is not None:
                flush()
                entry = {"flags": "", "where": "", "msgid": None, "msgstr": None, "ctxt": None, "plural": False}
            field = "msgid"
            entry["msgid"] = unquote(line[6:])
        elif line.startswith("msgstr["):
            field = None
        elif line.startswith("msgstr "):
            field = "msgstr"
            entry["msgstr"] = unquote(line[7:])
        elif line.startswith('"') and field:
            entry[field] += unquote(line)
    return entries


def placeholders(text):
    marks = []
    i = 0
    while i + 1 < len(text):
        if text[i] == "%":
            nxt = text[i + 1]
            if nxt == "%":
                i += 2
                continue
            if nxt.isascii() and nxt.isalnum():
                marks.append("%" + nxt)
                i += 2
                continue
        i += 1
    return "".join(marks)


def extract(xgettext, sources_root, out):
    files = []
    for root, _, names in os.walk(sources_root):
        for name in names:
            if name.endswith((".cpp", ".h")):
                files.append(os.path.relpath(os.path.join(root, name), sources_root))
    files.sort()
    subprocess.run([xgettext, "--from-code=UTF-8", "--language=C++", "-k", "-kN_", "-kTr", "--no-wrap",
                    "--force-po", "-D", sources_root, "-o", out] + files, check=True)


def check(pot, po):
    problems = []
    for msgid, (_, _, where) in sorted(pot.items()):
        if msgid not in po:
            problems.append(("missing", msgid, where))
            continue
        msgstr, fuzzy, _ = po[msgid]
        if not msgstr or fuzzy:
            problems.append(("missing", msgid, where))
        elif placeholders(msgid) != placeholders(msgstr):
            problems.append(("placeholders differ", msgid, where))
        elif msgid.count(";") != msgstr.count(";"):
            problems.append(("another count of ';'-separated rows", msgid, where))
    for msgid in sorted(po):
        if msgid not in pot:
            problems.append(("no longer in the code", msgid, ""))
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--xgettext", default="xgettext")
    ap.add_argument("--sources", required=True)
    ap.add_argument("--po", required=True)
    ap.add_argument("--expect-missing", action="store_true")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        pot_path = os.path.join(tmp, "kilnar.pot")
        extract(args.xgettext, args.sources, pot_path)
        pot = parse_po(pot_path)
    po = parse_po(args.po)
    if not pot:
        print("no marked text found in the sources: the extraction is broken")
        return 1

    if args.expect_missing:
        dropped = next((m for m in sorted(po) if m in pot), None)
        if dropped is None:
            print("the catalogue translates no text of the code: nothing to drop")
            return 1
        po[dropped] = ("", False, "")
        problems = check(pot, po)
        if [(k, m) for k, m, _ in problems] != [("missing", dropped)]:
            print("dropping the translation of %r was not reported alone as missing: %r" % (dropped, problems))
            return 1
        print("a dropped translation is reported: %r" % dropped)
        return 0

    problems = check(pot, po)
    for kind, msgid, where in problems:
        print("%s: %s: %r" % (args.po, kind, msgid) + (" (%s)" % where.strip() if where else ""))
    print("%d texts marked, %d problems" % (len(pot), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
