#!/usr/bin/python3
# Prints an HL7 file as the independent parser python3-hl7 reads it, one
# "key=value" line each, values unescaped by the parser and shown with
# Python's unicode_escape (so a CR is "\r"):
#   segments=<count>        encoding=<MSH-2 as written>
#   <SEG>.fields=<count>    <SEG>-<field>.reps=<count>
#   <SEG>-<field>-<component>=<value of the first repetition>
#   <SEG>-<field>-<component>.subs=<subcomponent count, when above 1>
# Line feeds between segments are read as CR. The n-th segment of a name
# (n above 1) is printed as <SEG>#<n>. Exit status 1 when the parser refuses
# the file.
import sys

import hl7
from hl7.containers import Component, Repetition


def show(value):
    return str(value).encode("unicode_escape").decode("ascii")


def main(path):
    raw = open(path, "rb").read().decode("utf-8").replace("\n", "\r").strip("\r")
    try:
        msg = hl7.parse(raw)
    except Exception as e:  # noqa: BLE001 - any refusal is the answer
        print("refused=%s" % show(e))
        return 1
    out = ["segments=%d" % len(msg), "encoding=%s" % show(msg.segment("MSH")[2])]
    seen = {}
    for seg in msg:
        kind = str(seg[0])
        seen[kind] = seen.get(kind, 0) + 1
        name = kind if seen[kind] == 1 else "%s#%d" % (kind, seen[kind])
        out.append("%s.fields=%d" % (name, len(seg) - 1))
        first = 3 if kind == "MSH" else 1
        for f in range(first, len(seg)):
            field = seg(f)
            if not isinstance(field, list):
                out.append("%s-%d-1=%s" % (name, f, show(msg.unescape(field))))
                continue
            out.append("%s-%d.reps=%d" % (name, f, len(field)))
            rep = field(1)
            comps = rep if isinstance(rep, Repetition) else [rep]
            for c, comp in enumerate(comps, 1):
                if isinstance(comp, Component):
                    out.append("%s-%d-%d.subs=%d" % (name, f, c, len(comp)))
                    comp = comp(1)
                out.append("%s-%d-%d=%s" % (name, f, c, show(msg.unescape(comp))))
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
