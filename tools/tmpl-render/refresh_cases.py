#!/usr/bin/env python3
"""Regenerates the engine's reference case table from the reference renderer.

usage: refresh_cases.py ORACLE_BINARY SOURCES.txt OUT.jsonl

SOURCES.txt holds one case per line: "group<TAB>kind<TAB>template" (kind is
batch or message; in the template, "⏎" stands for a line break).
Blank lines and lines starting with # are skipped. Each case is rendered by
the reference with the standard data below, under TZ=UTC, and written with
its reference output and error (main.X record names in outputs become
model.X, the engine's names). Errors that name the reference's own record
types (main.X) can only be compared by presence: such cases get
"match": "error".
"""
import json
import os
import subprocess
import sys

BATCH = [
    {"tagId": "t1", "uid": "u1", "time": 1234, "value": 21.5},
    {"tagId": "t2", "uid": "u1", "time": 1235, "value": 3},
    {"tagId": "t3", "uid": "u2", "time": 170000000012, "value": 1000000},
    {"tagId": "s", "uid": "u2", "time": 5, "value": "a\"b<c>&d+e"},
    {"tagId": "n", "uid": "u3", "time": 0, "value": None},
]
MESSAGE = {
    "modelId": "m1", "nodeId": "n1",
    "fields": {"temp": 21.5, "s": "a\"b<c>&d+e", "n": None, "big": 1000000, "small": 0.00001,
               "l": [1, "x", None], "m": {"k": "v"}, "b": True},
    "uid": "u1", "time": 1700000000123,
}


def main():
    oracle, src, out = sys.argv[1:4]
    cases = []
    for raw in open(src, encoding="utf-8").read().splitlines():
        if not raw.strip() or raw.startswith("#"):
            continue
        group, kind, text = raw.split("\t", 2)
        text = text.replace("⏎", "\n")
        data = BATCH if kind == "batch" else MESSAGE
        if kind == "empty-batch":
            kind, data = "batch", []
        cases.append({"id": f"{group}-{len(cases)}", "group": group, "name": "gw", "kind": kind,
                      "template": text, "data": data})
    lines = "\n".join(json.dumps(c) for c in cases) + "\n"
    r = subprocess.run([oracle], input=lines, capture_output=True, text=True, env={**os.environ, "TZ": "UTC"})
    results = [json.loads(l) for l in r.stdout.splitlines()]
    with open(out, "w", encoding="utf-8") as f:
        for c, res in zip(cases, results):
            # The engine names the records by their package: model.X for main.X.
            text = res["output"].replace("main.RealTimeData", "model.RealTimeData")
            c["output"], c["error"] = text.replace("main.DataMessage", "model.DataMessage"), res["error"]
            c["match"] = "error" if "main." in res["error"] else "exact"
            f.write(json.dumps(c, ensure_ascii=False) + "\n")
    print(f"{len(cases)} cases written to {out}", file=sys.stderr)


if __name__ == "__main__":
    main()
