#!/usr/bin/python3
"""A MongoDB stand-in for the tests: a single server speaking the wire
protocol (OP_MSG, and OP_QUERY for the legacy handshake) over in-memory
collections. It answers hello, ping, buildInfo, SCRAM-SHA-1 and SCRAM-SHA-256
authentication, aggregate (with cursors), getMore, killCursors, insert,
delete, drop and endSessions, with the replies a real server sends. Pipeline
stages: $match, $project, $addFields/$set, $unset, $sort, $skip, $limit,
$unwind, $group, $lookup, $count, $replaceRoot.

  /usr/bin/python3 mongo_standin.py --user root --password 'p@ss' --port-file p
  /usr/bin/python3 mongo_standin.py --events events.log   # one line per command

Needs Debian's python3-bson (the bson module of pymongo)."""
import argparse
import base64
import datetime
import hashlib
import hmac
import os
import re
import socketserver
import struct
import sys
import threading

import bson
from bson.int64 import Int64
from bson.objectid import ObjectId
from bson.raw_bson import RawBSONDocument

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin_server import add_listen_args, announce_and_serve  # noqa: E402

OP_REPLY, OP_QUERY, OP_MSG = 1, 2004, 2013
MAX_MESSAGE = 48000000
FIRST_BATCH = 101
BATCH_BYTES = 16 * 1024 * 1024
NO_AUTH_NEEDED = {"hello", "ismaster", "ping", "buildinfo", "saslstart", "saslcontinue", "endsessions"}


class CommandError(Exception):
    def __init__(self, code, name, message):
        super().__init__(message)
        self.code, self.name, self.message = code, name, message

    def reply(self):
        return {"ok": 0.0, "errmsg": self.message, "code": self.code, "codeName": self.name}


# ---------------------------------------------------------------- data

class Store:
    """Collections by "db.name": lists of documents, each also kept encoded
    so a large result goes out without encoding it again."""

    def __init__(self):
        self.lock = threading.Lock()
        self.collections = {}
        self.encoded = {}  # id(doc) -> bytes, for stored documents
        self.cursors = {}  # id -> (namespace, remaining documents)
        self.next_cursor = 1000

    def docs(self, ns):
        return self.collections.get(ns, [])

    def insert(self, ns, docs):
        coll = self.collections.setdefault(ns, [])
        for d in docs:
            if "_id" not in d:
                d = {"_id": ObjectId(), **d}
            coll.append(d)
            self.encoded[id(d)] = bson.encode(d)
        return len(docs)

    def remove(self, ns, keep):
        coll = self.docs(ns)
        kept = [d for d in coll if keep(d)]
        for d in coll:
            if not keep(d):
                self.encoded.pop(id(d), None)
        self.collections[ns] = kept
        return len(coll) - len(kept)

    def raw(self, doc):
        b = self.encoded.get(id(doc))
        return RawBSONDocument(b) if b is not None else doc


STORE = Store()


# ---------------------------------------------------------------- values

MISSING = object()


def type_rank(v):
    if v is None or v is MISSING:
        return 1
    if isinstance(v, bool):
        return 8
    if isinstance(v, (int, float)):
        return 2
    if isinstance(v, str):
        return 3
    if isinstance(v, dict):
        return 4
    if isinstance(v, list):
        return 5
    if isinstance(v, bytes):
        return 6
    if isinstance(v, ObjectId):
        return 7
    if isinstance(v, datetime.datetime):
        return 9
    return 10


def sort_key(v):
    rank = type_rank(v)
    if rank == 1:
        return (rank, 0)
    if rank == 4:
        return (rank, [(k, sort_key(x)) for k, x in v.items()])
    if rank == 5:
        return (rank, [sort_key(x) for x in v])
    if rank == 7:
        return (rank, v.binary)
    return (rank, v)


def compare(a, b):
    ka, kb = sort_key(a), sort_key(b)
    return (ka > kb) - (ka < kb)


def get_path(doc, path):
    """The values a dotted path reaches; arrays on the way fan out."""
    values = [doc]
    for part in path.split("."):
        nxt = []
        for v in values:
            if isinstance(v, dict):
                if part in v:
                    nxt.append(v[part])
            elif isinstance(v, list):
                if part.isdigit() and int(part) < len(v):
                    nxt.append(v[int(part)])
                else:
                    nxt.extend(e[part] for e in v if isinstance(e, dict) and part in e)
        values = nxt
    return values


def get_one(doc, path):
    cur = doc
    for part in path.split("."):
        if isinstance(cur, dict) and part in cur:
            cur = cur[part]
        else:
            return MISSING
    return cur


def set_path(doc, path, value):
    parts = path.split(".")
    for part in parts[:-1]:
        doc = doc.setdefault(part, {})
    doc[parts[-1]] = value


def unset_path(doc, path):
    parts = path.split(".")
    for part in parts[:-1]:
        doc = doc.get(part)
        if not isinstance(doc, dict):
            return
    doc.pop(parts[-1], None)


# ---------------------------------------------------------------- queries

def expand(values):
    """Each reached value, and each element of the arrays among them."""
    out = []
    for v in values:
        out.append(v)
        if isinstance(v, list):
            out.extend(v)
    return out


def eq(a, b):
    return type_rank(a) == type_rank(b) and a == b


def match_op(values, op, arg):
    cands = expand(values)
    if op == "$eq":
        return any(eq(v, arg) for v in cands) or (arg is None and not values)
    if op == "$ne":
        return not match_op(values, "$eq", arg)
    if op in ("$gt", "$gte", "$lt", "$lte"):
        want = {"$gt": (1,), "$gte": (0, 1), "$lt": (-1,), "$lte": (-1, 0)}[op]
        return any(type_rank(v) == type_rank(arg) and compare(v, arg) in want for v in cands)
    if op == "$in":
        return any(match_op(values, "$eq", a) for a in arg)
    if op == "$nin":
        return not match_op(values, "$in", arg)
    if op == "$exists":
        return bool(values) == bool(arg)
    if op == "$size":
        return any(isinstance(v, list) and len(v) == arg for v in values)
    if op == "$regex":
        return any(isinstance(v, str) and re.search(arg, v) for v in cands)
    if op == "$elemMatch":
        return any(isinstance(v, list) and any(matches(e, arg) if isinstance(e, dict) else
                                              match_ops([e], arg) for e in v) for v in values)
    if op == "$not":
        return not match_ops(values, arg)
    raise CommandError(2, "BadValue", f"unknown operator: {op}")


def match_ops(values, cond):
    if isinstance(cond, dict) and cond and all(k.startswith("$") for k in cond):
        return all(match_op(values, op, arg) for op, arg in cond.items() if op != "$options")
    if isinstance(cond, re.Pattern):
        return any(isinstance(v, str) and cond.search(v) for v in expand(values))
    return match_op(values, "$eq", cond)


def matches(doc, query):
    for key, cond in query.items():
        if key == "$and":
            ok = all(matches(doc, q) for q in cond)
        elif key == "$or":
            ok = any(matches(doc, q) for q in cond)
        elif key == "$nor":
            ok = not any(matches(doc, q) for q in cond)
        else:
            ok = match_ops(get_path(doc, key), cond)
        if not ok:
            return False
    return True


# ---------------------------------------------------------------- expressions

def evaluate(expr, doc):
    if isinstance(expr, str) and expr.startswith("$$ROOT"):
        return doc
    if isinstance(expr, str) and expr.startswith("$"):
        v = get_one(doc, expr[1:])
        return None if v is MISSING else v
    if isinstance(expr, list):
        return [evaluate(e, doc) for e in expr]
    if isinstance(expr, dict):
        if len(expr) == 1:
            (op, arg), = expr.items()
            if op.startswith("$"):
                return operator(op, arg, doc)
        return {k: evaluate(v, doc) for k, v in expr.items()}
    return expr


def operator(op, arg, doc):
    args = arg if isinstance(arg, list) else [arg]
    vals = lambda: [evaluate(a, doc) for a in args]  # noqa: E731
    if op == "$literal":
        return arg
    if op == "$concat":
        v = vals()
        return None if any(x is None for x in v) else "".join(v)
    if op == "$toString":
        v = vals()[0]
        return None if v is None else str(v)
    if op == "$ifNull":
        v = vals()
        return next((x for x in v if x is not None), v[-1])
    if op == "$size":
        return len(vals()[0])
    if op == "$arrayElemAt":
        a, i = vals()
        return a[i] if -len(a) <= i < len(a) else None
    if op == "$eq":
        a, b = vals()
        return eq(a, b)
    if op == "$in":
        a, b = vals()
        return any(eq(a, x) for x in b)
    raise CommandError(168, "InvalidPipelineOperator", f"Unrecognized expression '{op}'")


ACCUMULATORS = {"$sum", "$first", "$last", "$push", "$addToSet", "$max", "$min", "$avg", "$count"}


def group(docs, spec):
    groups = {}
    order = []
    for d in docs:
        key = evaluate(spec["_id"], d)
        hk = repr(sort_key(key))
        if hk not in groups:
            groups[hk] = (key, [])
            order.append(hk)
        groups[hk][1].append(d)
    out = []
    for hk in order:
        key, members = groups[hk]
        res = {"_id": key}
        for field, acc in spec.items():
            if field == "_id":
                continue
            (op, arg), = acc.items()
            if op not in ACCUMULATORS:
                raise CommandError(15952, "Location15952", f"unknown group operator '{op}'")
            vals = [evaluate(arg, d) for d in members] if op != "$count" else []
            if op == "$sum":
                res[field] = sum(v for v in vals if isinstance(v, (int, float)) and not isinstance(v, bool))
            elif op == "$count":
                res[field] = len(members)
            elif op == "$avg":
                nums = [v for v in vals if isinstance(v, (int, float)) and not isinstance(v, bool)]
                res[field] = sum(nums) / len(nums) if nums else None
            elif op == "$first":
                res[field] = vals[0]
            elif op == "$last":
                res[field] = vals[-1]
            elif op == "$push":
                res[field] = vals
            elif op == "$addToSet":
                seen = []
                for v in vals:
                    if not any(eq(v, s) for s in seen):
                        seen.append(v)
                res[field] = seen
            elif op in ("$max", "$min"):
                present = [v for v in vals if v is not None]
                if not present:
                    res[field] = None
                else:
                    best = present[0]
                    for v in present[1:]:
                        c = compare(v, best)
                        if (c > 0 and op == "$max") or (c < 0 and op == "$min"):
                            best = v
                    res[field] = best
        out.append(res)
    return out


def project(doc, spec):
    spec = dict(spec)
    keep_id = spec.pop("_id", 1)
    include = {k: v for k, v in spec.items() if v not in (0, False)}
    exclude = [k for k, v in spec.items() if v in (0, False)]
    if exclude and not include:
        out = {k: v for k, v in doc.items() if keep_id not in (0, False) or k != "_id"}
        for k in exclude:
            unset_path(out, k)
        return out
    out = {}
    if keep_id not in (0, False) and "_id" in doc:
        out["_id"] = doc["_id"] if keep_id in (1, True) else evaluate(keep_id, doc)
    for k, v in include.items():
        if v in (1, True):
            val = get_one(doc, k)
            if val is not MISSING:
                set_path(out, k, val)
        else:
            set_path(out, k, evaluate(v, doc))
    return out


def run_pipeline(db, coll, pipeline):
    docs = list(STORE.docs(f"{db}.{coll}"))
    for stage in pipeline:
        if len(stage) != 1:
            raise CommandError(40323, "Location40323",
                               "A pipeline stage must be an object with exactly one field.")
        (name, arg), = stage.items()
        if name == "$match":
            docs = [d for d in docs if matches(d, arg)]
        elif name == "$project":
            docs = [project(d, arg) for d in docs]
        elif name in ("$addFields", "$set"):
            new = []
            for d in docs:
                c = dict(d)
                for k, v in arg.items():
                    set_path(c, k, evaluate(v, d))
                new.append(c)
            docs = new
        elif name == "$unset":
            fields = arg if isinstance(arg, list) else [arg]
            docs = [project(d, {f: 0 for f in fields}) for d in docs]
        elif name == "$sort":
            for field, direction in reversed(list(arg.items())):
                docs.sort(key=lambda d: sort_key(get_one(d, field)), reverse=direction < 0)
        elif name == "$skip":
            docs = docs[arg:]
        elif name == "$limit":
            docs = docs[:arg]
        elif name == "$count":
            docs = [{arg: len(docs)}] if docs else []
        elif name == "$unwind":
            path = (arg["path"] if isinstance(arg, dict) else arg)[1:]
            keep_empty = isinstance(arg, dict) and arg.get("preserveNullAndEmptyArrays", False)
            new = []
            for d in docs:
                v = get_one(d, path)
                if isinstance(v, list) and v:
                    for e in v:
                        c = dict(d)
                        set_path(c, path, e)
                        new.append(c)
                elif isinstance(v, list) or v is MISSING or v is None:
                    if keep_empty:
                        new.append(d)
                else:
                    new.append(d)
            docs = new
        elif name == "$group":
            docs = group(docs, arg)
        elif name == "$lookup":
            foreign = STORE.docs(f"{db}.{arg['from']}")
            new = []
            for d in docs:
                local = get_path(d, arg["localField"])
                local = expand(local) or [None]
                c = dict(d)
                c[arg["as"]] = [f for f in foreign
                                 if any(eq(v, lv) for v in expand(get_path(f, arg["foreignField"]) or [None])
                                        for lv in local)]
                new.append(c)
            docs = new
        elif name == "$replaceRoot":
            docs = [evaluate(arg["newRoot"], d) for d in docs]
        else:
            raise CommandError(40324, "Location40324", f"Unrecognized pipeline stage name: '{name}'")
    return docs


# ---------------------------------------------------------------- SCRAM

class User:
    def __init__(self, name, password, db, mechanisms):
        self.name, self.db, self.mechanisms = name, db, mechanisms
        self.keys = {}
        for mech in mechanisms:
            if mech == "SCRAM-SHA-1":
                secret = hashlib.md5(f"{name}:mongo:{password}".encode()).hexdigest().encode()
                h, iterations, salt = "sha1", 10000, os.urandom(16)
            else:
                secret = password.encode()  # printable ASCII needs no SASLprep
                h, iterations, salt = "sha256", 15000, os.urandom(28)
            salted = hashlib.pbkdf2_hmac(h, secret, salt, iterations)
            client_key = hmac.new(salted, b"Client Key", h).digest()
            self.keys[mech] = {
                "h": h, "salt": salt, "iterations": iterations,
                "stored": hashlib.new(h, client_key).digest(),
                "server": hmac.new(salted, b"Server Key", h).digest(),
            }


def parse_scram(text):
    return dict(part.split("=", 1) for part in text.split(",") if "=" in part)


AUTH_FAILED = CommandError(18, "AuthenticationFailed", "Authentication failed.")


# ---------------------------------------------------------------- commands

class Connection:
    def __init__(self, server, number):
        self.server = server
        self.number = number
        self.user = None
        self.conversation = None

    def event(self, text):
        self.server.event(text)

    def handle(self, cmd):
        name = next(iter(cmd))
        lname = name.lower()
        db = cmd.get("$db", "admin")
        self.event(lname)
        if self.server.users and self.user is None and lname not in NO_AUTH_NEEDED:
            raise CommandError(13, "Unauthorized", f"command {name} requires authentication")
        fn = getattr(self, "cmd_" + lname, None)
        if fn is None:
            raise CommandError(59, "CommandNotFound", f"no such command: '{name}'")
        return fn(cmd, db)

    def cmd_hello(self, cmd, db, legacy=False):
        reply = {}
        if cmd.get("helloOk"):
            reply["helloOk"] = True
        reply["ismaster" if legacy else "isWritablePrimary"] = True
        reply.update({
            "maxBsonObjectSize": 16777216, "maxMessageSizeBytes": MAX_MESSAGE, "maxWriteBatchSize": 100000,
            "localTime": datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0),
            "logicalSessionTimeoutMinutes": 30, "connectionId": self.number,
            "minWireVersion": 0, "maxWireVersion": 13, "readOnly": False,
        })
        mechs = cmd.get("saslSupportedMechs")
        if mechs:
            user = self.server.users.get(mechs)
            if user:
                reply["saslSupportedMechs"] = user.mechanisms
        reply["ok"] = 1.0
        return reply

    def cmd_ismaster(self, cmd, db):
        return self.cmd_hello(cmd, db, legacy=True)

    def cmd_ping(self, cmd, db):
        return {"ok": 1.0}

    def cmd_buildinfo(self, cmd, db):
        return {"version": "5.0.0", "versionArray": [5, 0, 0, 0], "maxBsonObjectSize": 16777216, "ok": 1.0}

    def cmd_endsessions(self, cmd, db):
        return {"ok": 1.0}

    def cmd_saslstart(self, cmd, db):
        mech = cmd.get("mechanism")
        if mech not in ("SCRAM-SHA-1", "SCRAM-SHA-256"):
            raise CommandError(2, "BadValue", f"Received authentication for mechanism {mech} which is unknown "
                                              "or not enabled")
        payload = bytes(cmd["payload"]).decode()
        if not payload.startswith("n,"):
            raise AUTH_FAILED
        bare = payload.split(",", 2)[2]
        attrs = parse_scram(bare)
        user = self.server.users.get(f"{db}.{attrs.get('n', '').replace('=2C', ',').replace('=3D', '=')}")
        if user is None or mech not in user.keys:
            raise AUTH_FAILED
        keys = user.keys[mech]
        nonce = attrs["r"] + base64.b64encode(os.urandom(24)).decode()
        first = f"r={nonce},s={base64.b64encode(keys['salt']).decode()},i={keys['iterations']}"
        skip_empty = bool((cmd.get("options") or {}).get("skipEmptyExchange"))
        self.conversation = {"user": user, "keys": keys, "bare": bare, "first": first, "nonce": nonce,
                             "skip": skip_empty, "step": 1}
        return {"conversationId": 1, "done": False, "payload": bson.Binary(first.encode()), "ok": 1.0}

    def cmd_saslcontinue(self, cmd, db):
        conv = self.conversation
        if conv is None:
            raise CommandError(17, "ProtocolError", "No SASL session state found")
        if conv["step"] == 2:  # the empty exchange after the server's proof
            self.conversation = None
            self.user = conv["user"]
            return {"conversationId": 1, "done": True, "payload": bson.Binary(b""), "ok": 1.0}
        final = bytes(cmd["payload"]).decode()
        attrs = parse_scram(final)
        without_proof = final[:final.rindex(",p=")]
        keys = conv["keys"]
        if attrs.get("r") != conv["nonce"]:
            self.conversation = None
            raise AUTH_FAILED
        message = f"{conv['bare']},{conv['first']},{without_proof}".encode()
        signature = hmac.new(keys["stored"], message, keys["h"]).digest()
        proof = base64.b64decode(attrs.get("p", ""))
        client_key = bytes(a ^ b for a, b in zip(proof, signature))
        if len(proof) != len(signature) or hashlib.new(keys["h"], client_key).digest() != keys["stored"]:
            self.conversation = None
            raise AUTH_FAILED
        verifier = "v=" + base64.b64encode(hmac.new(keys["server"], message, keys["h"]).digest()).decode()
        if conv["skip"]:
            self.conversation = None
            self.user = conv["user"]
            return {"conversationId": 1, "done": True, "payload": bson.Binary(verifier.encode()), "ok": 1.0}
        conv["step"] = 2
        return {"conversationId": 1, "done": False, "payload": bson.Binary(verifier.encode()), "ok": 1.0}

    def cursor_reply(self, ns, docs, batch_size, first):
        limit = FIRST_BATCH if first and batch_size is None else batch_size
        batch, size = [], 0
        with STORE.lock:
            for d in docs:
                if limit is not None and len(batch) >= limit:
                    break
                raw = STORE.raw(d)
                n = len(raw.raw) if isinstance(raw, RawBSONDocument) else len(bson.encode(raw))
                if batch and size + n > BATCH_BYTES:
                    break
                batch.append(raw)
                size += n
            rest = docs[len(batch):]
            cursor_id = 0
            if rest:
                cursor_id = STORE.next_cursor
                STORE.next_cursor += 1
                STORE.cursors[cursor_id] = (ns, rest)
        key = "firstBatch" if first else "nextBatch"
        return {"cursor": {key: batch, "id": Int64(cursor_id), "ns": ns}, "ok": 1.0}

    def cmd_aggregate(self, cmd, db):
        coll = cmd["aggregate"]
        if "cursor" not in cmd:
            raise CommandError(9, "FailedToParse", "The 'cursor' option is required, except for aggregate "
                                                   "with the explain argument")
        with STORE.lock:
            docs = run_pipeline(db, coll, cmd.get("pipeline", []))
        return self.cursor_reply(f"{db}.{coll}", docs, cmd["cursor"].get("batchSize"), True)

    def cmd_getmore(self, cmd, db):
        cursor_id = int(cmd["getMore"])
        with STORE.lock:
            entry = STORE.cursors.pop(cursor_id, None)
        if entry is None:
            raise CommandError(43, "CursorNotFound", f"cursor id {cursor_id} not found")
        ns, rest = entry
        return self.cursor_reply(ns, rest, cmd.get("batchSize"), False)

    def cmd_killcursors(self, cmd, db):
        killed, missing = [], []
        with STORE.lock:
            for c in cmd.get("cursors", []):
                (killed if STORE.cursors.pop(int(c), None) else missing).append(Int64(int(c)))
        return {"cursorsKilled": killed, "cursorsNotFound": missing, "cursorsAlive": [], "cursorsUnknown": [],
                "ok": 1.0}

    def cmd_insert(self, cmd, db):
        with STORE.lock:
            n = STORE.insert(f"{db}.{cmd['insert']}", cmd.get("documents", []))
        return {"n": n, "ok": 1.0}

    def cmd_delete(self, cmd, db):
        n = 0
        with STORE.lock:
            for spec in cmd.get("deletes", []):
                q, limit = spec.get("q", {}), spec.get("limit", 0)
                hit = []

                def keep(d, q=q, limit=limit, hit=hit):
                    if (limit and hit) or not matches(d, q):
                        return True
                    hit.append(d)
                    return False
                n += STORE.remove(f"{db}.{cmd['delete']}", keep)
        return {"n": n, "ok": 1.0}

    def cmd_drop(self, cmd, db):
        ns = f"{db}.{cmd['drop']}"
        with STORE.lock:
            if ns not in STORE.collections:
                raise CommandError(26, "NamespaceNotFound", "ns not found")
            STORE.remove(ns, lambda d: False)
            del STORE.collections[ns]
        return {"ns": ns, "nIndexesWas": 1, "ok": 1.0}


# ---------------------------------------------------------------- wire

class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.conn = Connection(self.server, self.server.next_connection())

    def read(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.request.recv(n - len(buf))
            if not chunk:
                raise EOFError
            buf += chunk
        return buf

    def handle(self):
        try:
            while True:
                length, request_id, _, opcode = struct.unpack("<iiii", self.read(16))
                if length < 16 or length > MAX_MESSAGE:
                    return
                body = self.read(length - 16)
                if opcode == OP_MSG:
                    self.on_msg(request_id, body)
                elif opcode == OP_QUERY:
                    self.on_query(request_id, body)
                else:
                    return  # nothing else is spoken: hang up, as a server does on garbage
        except (EOFError, ConnectionError):
            pass

    def run(self, cmd):
        try:
            return self.conn.handle(cmd)
        except CommandError as e:
            return e.reply()
        except (KeyError, TypeError, ValueError) as e:
            return {"ok": 0.0, "errmsg": f"bad command: {e}", "code": 9, "codeName": "FailedToParse"}

    def send(self, opcode, response_to, payload):
        header = struct.pack("<iiii", 16 + len(payload), self.server.next_request(), response_to, opcode)
        self.request.sendall(header + payload)

    def on_msg(self, request_id, body):
        flags = struct.unpack_from("<I", body)[0]
        end = len(body) - (4 if flags & 1 else 0)
        pos, cmd, sequences = 4, None, {}
        while pos < end:
            kind = body[pos]
            pos += 1
            if kind == 0:
                size = struct.unpack_from("<i", body, pos)[0]
                cmd = bson.decode(body[pos:pos + size])
                pos += size
            else:
                size = struct.unpack_from("<i", body, pos)[0]
                section = body[pos + 4:pos + size]
                name, docs = section.split(b"\0", 1)
                sequences[name.decode()] = bson.decode_all(docs)
                pos += size
        cmd.update(sequences)
        reply = self.run(cmd)
        if not flags & 2:  # moreToCome: no reply wanted
            self.send(OP_MSG, request_id, struct.pack("<I", 0) + b"\0" + bson.encode(reply))

    def on_query(self, request_id, body):
        # Only commands on "<db>.$cmd" (the legacy handshake) are answered.
        name_end = body.index(b"\0", 4)
        namespace = body[4:name_end].decode()
        pos = name_end + 1 + 8
        size = struct.unpack_from("<i", body, pos)[0]
        query = bson.decode(body[pos:pos + size])
        if "$query" in query:
            query = query["$query"]
        db, _, coll = namespace.partition(".")
        if coll != "$cmd":
            reply = {"$err": "OP_QUERY is no longer supported", "code": 5739101, "ok": 0.0}
        else:
            query.setdefault("$db", db)
            reply = self.run(query)
        payload = struct.pack("<iqii", 0, 0, 0, 1) + bson.encode(reply)
        self.send(OP_REPLY, request_id, payload)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256

    def __init__(self, address, users, events):
        super().__init__(address, Handler)
        self.users = users
        self.events = events
        self.counter_lock = threading.Lock()
        self.connections = 0
        self.requests = 0

    def next_connection(self):
        with self.counter_lock:
            self.connections += 1
            return self.connections

    def next_request(self):
        with self.counter_lock:
            self.requests += 1
            return self.requests

    def event(self, text):
        if self.events:
            with self.counter_lock:
                self.events.write(text + "\n")
                self.events.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    add_listen_args(parser)
    parser.add_argument("--user", help="user of the authentication database (none: no authentication)")
    parser.add_argument("--password", default="")
    parser.add_argument("--auth-db", default="admin")
    parser.add_argument("--mechanisms", default="SCRAM-SHA-1,SCRAM-SHA-256")
    parser.add_argument("--events", help="append the name of every command received to this file")
    args = parser.parse_args()
    users = {}
    if args.user:
        users[f"{args.auth_db}.{args.user}"] = User(args.user, args.password, args.auth_db,
                                                   args.mechanisms.split(","))
    events = open(args.events, "a") if args.events else None
    return announce_and_serve(Server((args.host, args.port), users, events), args.port_file)


if __name__ == "__main__":
    sys.exit(main())
