#!/usr/bin/env python3
"""Renders random templates with the engine and the reference renderer and
reports where they differ.

usage: random_compare.py ENGINE_BINARY REFERENCE_BINARY [COUNT [SEED]]

Both binaries read and write the JSON Lines of tmpl-render. Templates are
built from pieces a gateway's author uses (fields, map entries, variables,
pipelines, the deterministic library functions, dictionaries changed in
place, time and version methods) in text, attribute, URL and script
contexts, over a batch or a data message, under TZ=UTC. An error on both
sides counts as agreement (error texts name different record types); the
reference's record names main.X are read as model.X. Exit status 1 when
anything differs.
"""
import json
import os
import random
import subprocess
import sys

# The same data the curated cases render over.
from refresh_cases import BATCH, MESSAGE

CONSTS = ['1', '0', '-3', '2.5', '1e6', '"x"', '"a<b>"', '""', 'true', 'false', 'nil', "'a'", '0x1F']
TIME = ['(toDate "2006-01-02 15:04" "2024-03-05 07:08")', '(toDate "2006-01-02 15:04 -0700" "2024-02-29 23:30 +0530")',
        '(toDate "2006" "x")']
TIME_METHODS = ['Year', 'Month', 'Day', 'Hour', 'Minute', 'Second', 'Nanosecond', 'YearDay', 'Weekday', 'Unix',
                'UnixNano', 'UnixMilli', 'UTC', 'Local', 'IsZero', 'String', 'Format "2006-01-02T15:04 MST"',
                'AddDate 1 -2 40', 'Add 3600000000000', 'Truncate 86400000000000', 'Round 3600000000000',
                'Zone', 'Month.String', 'Weekday.String']
VERSIONS = ['(semver "1.2.3")', '(semver "v2.0.0-rc.1+b5")', '(semver "1.2")']
VERSION_METHODS = ['Major', 'Minor', 'Patch', 'Prerelease', 'Metadata', 'Original', 'String', 'IncMajor',
                   'IncMinor', 'IncPatch', 'LessThan (semver "1.5.0")', 'Compare (semver "1.2.3")',
                   'SetPrerelease "beta"']
# Functions of one operand (some with leading arguments given).
FUNCS1 = ['upper', 'lower', 'title', 'quote', 'squote', 'toString', 'toJson', 'int64', 'float64', 'len', 'b64enc',
          'trim', 'typeOf', 'kindOf', 'empty', 'not', 'print', 'html', 'js', 'urlquery', 'first', 'last', 'keys',
          'sortAlpha', 'toStrings', 'reverse', 'uniq', 'compact', 'nospace', 'snakecase', 'sha1sum', 'adler32sum',
          'add1', 'ceil', 'floor', 'deepCopy', 'values', 'base', 'ext', 'join ","', 'replace "a" "b"', 'dict "k"',
          'ternary "y" "n"', 'splitList ","', 'trimPrefix "a"', 'round 1', 'plural "one" "many"',
          'regexMatch "^[a-z]+$"', 'semverCompare ">=1.0"', 'printf "%v|%d|%s|%q"',
          'default "dflt"', 'list', 'toPrettyJson', 'htmlDate', 'unixEpoch']
# Functions of two operands.
FUNCS2 = ['add', 'sub', 'mul', 'div', 'mod', 'max', 'min', 'eq', 'ne', 'lt', 'le', 'gt', 'ge', 'and', 'or',
          'default', 'printf "%v-%v"', 'printf "%d %s"', 'contains', 'hasPrefix', 'index', 'list', 'cat',
          'coalesce', 'has', 'append', 'without', 'dict "k" 1', 'pluck "k"', 'set (dict "z" 0)', 'merge (dict "m" 1)',
          'hasKey', 'omit', 'pick', 'deepEqual', 'concat']

class Gen:
    def __init__(self, rnd, kind):
        self.r = rnd
        self.kind = kind
        self.vars = ['$']

    def operand(self, depth):
        r = self.r
        c = r.random()
        if c < 0.18:
            return r.choice(CONSTS if depth else [k for k in CONSTS if k != 'nil'])
        if c < 0.35:
            if self.kind == 'batch':
                return r.choice(['.', '(index . 0).TagId', '(index . 1).Value', 'len .', '(index . 3).Value'])
            return r.choice(['.Uid', '.Time', '.Fields.temp', '.Fields.s', '.Fields.n', '.Fields.big', '.Fields.l',
                             '.Fields.m', '.Fields', '.Fields.nope', '.ModelID', '.InputMap'])
        if c < 0.45:
            return r.choice(self.vars)
        if c < 0.55:
            return f'({r.choice(TIME)}).{r.choice(TIME_METHODS)}'
        if c < 0.62:
            return f'({r.choice(VERSIONS)}).{r.choice(VERSION_METHODS)}'
        if depth > 2:
            return r.choice([k for k in CONSTS if k != 'nil'])
        if c < 0.8:
            return f'({r.choice(FUNCS1)} {self.operand(depth + 1)})'
        return f'({r.choice(FUNCS2)} {self.operand(depth + 1)} {self.operand(depth + 1)})'

    def pipeline(self):
        p = self.operand(0)
        if self.r.random() < 0.3:
            p += f' | {self.r.choice(FUNCS1)}'
        return p

    def dict_block(self):
        # A dictionary built and changed in place, then printed.
        r = self.r
        v = f'$d{len(self.vars)}'
        steps = [f'{{{{{v} := dict "a" 1 "b" (dict "x" 2)}}}}']
        for _ in range(r.randint(1, 4)):
            op = r.choice(['set', 'unset', 'merge', 'mergeOverwrite', 'range'])
            if op == 'set':
                key = r.choice(['"a"', '"c"', '"b"'])
                steps.append(f'{{{{$_ := set {v} {key} {self.operand(1)}}}}}')
            elif op == 'unset':
                key = r.choice(['"a"', '"b"', '"z"'])
                steps.append(f'{{{{$_ := unset {v} {key}}}}}')
            elif op in ('merge', 'mergeOverwrite'):
                steps.append(f'{{{{$_ := {op} {v} (dict "a" {self.operand(1)} "b" (dict "y" 3 "x" 0))}}}}')
            else:
                steps.append(f'{{{{range $k, $e := {v}}}}}{{{{$_ := set {v} (print $k "2") $e}}}}{{{{$k}}}};{{{{end}}}}')
        self.vars.append(v)
        steps.append(f'{{{{{v}}}}}|{{{{toJson {v}}}}}')
        return ''.join(steps)

    def action(self):
        r = self.r
        c = r.random()
        if c < 0.12:
            v = f'$v{len(self.vars)}'
            p = self.pipeline()
            self.vars.append(v)
            return f'{{{{{v} := {p}}}}}'
        if c < 0.22:
            return self.dict_block()
        if c < 0.32:
            return f'{{{{if {self.pipeline()}}}}}Y{{{{else}}}}N{{{{end}}}}'
        if c < 0.4:
            return f'{{{{range $i, $e := {self.pipeline()}}}}}{{{{$i}}}}={{{{$e}}}},{{{{else}}}}E{{{{end}}}}'
        if c < 0.46:
            return f'{{{{with {self.pipeline()}}}}}[{{{{.}}}}]{{{{end}}}}'
        return f'{{{{{self.pipeline()}}}}}'

    def template(self):
        r = self.r
        ctx = r.choice(['text', 'text', 'text', 'attr', 'url', 'script', 'json'])
        # Generated in the order they appear, so variables are declared before use.
        lead = self.action() if ctx in ('url', 'script') else ''
        body = ''.join(self.action() + r.choice(['', ' ', ',', '\n']) for _ in range(r.randint(1, 4)))
        if ctx == 'attr':
            return f'<p title="{body}">x</p>'
        if ctx == 'url':
            return f'<a href="/p?q={lead}">{body}</a>'
        if ctx == 'script':
            return f'<script>var v = {lead};</script>{body}'
        if ctx == 'json':
            return '{"a":"' + body + '"}'
        return body


def run(binary, lines):
    env = dict(os.environ, TZ="UTC")
    out = subprocess.run([binary], input="\n".join(lines) + "\n", capture_output=True, text=True, env=env)
    return [json.loads(l) for l in out.stdout.splitlines()]


def main():
    engine, reference = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    seed = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    rnd = random.Random(seed)
    cases = []
    for i in range(count):
        kind = rnd.choice(['batch', 'message'])
        cases.append({"id": str(i), "name": "gw", "kind": kind, "template": Gen(rnd, kind).template(),
                      "data": BATCH if kind == 'batch' else MESSAGE})
    lines = [json.dumps(c) for c in cases]
    ours, theirs = run(engine, lines), run(reference, lines)
    bad = 0
    for c, a, b in zip(cases, ours, theirs):
        want = b["output"].replace("main.", "model.")
        if bool(a["error"]) != bool(b["error"]) or (not a["error"] and a["output"] != want):
            bad += 1
            if bad <= 30:
                print(json.dumps({"template": c["template"], "kind": c["kind"], "engine": a, "reference": b},
                                 ensure_ascii=False))
    both_err = sum(1 for a, b in zip(ours, theirs) if a["error"] and b["error"])
    print(f"{count} templates, {bad} differ, {both_err} fail on both sides", file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
