"""The node's JSON client protocol, driven by a client of its own written with
the standard library alone, against three nodes on loopback started by
client_cluster_runner (QV_CLIENT_CLUSTER_RUNNER; ctest sets it, in the plain and
the sanitizer builds). Covers every op, the key
orders of the answers, malformed input, exactly-once across a leader stop,
reads through an isolated leader, freshness refusals and the backup stream.
"""
import hashlib
import hmac
import json
import os
import shutil
import socket
import sqlite3
import ssl
import struct
import subprocess
import tempfile
import time

import pytest

from cluster_answers import ok, refused, settled_leader

RUNNER = os.environ.get("QV_CLIENT_CLUSTER_RUNNER")
pytestmark = pytest.mark.skipif(not RUNNER, reason="QV_CLIENT_CLUSTER_RUNNER is not set")

HELLO, CLIENT_REQUEST, CLIENT_RESPONSE = 1, 11, 12
AUTH_CHALLENGE, AUTH_PROOF = 14, 15
BACKUP_HEADER, BACKUP_CHUNK, BACKUP_END = 16, 17, 18
MAX_FRAME_PAYLOAD = 0x3FFFFFF
AUTH_OVERHEAD = 40

STATUS_KEYS = [
    "ok", "node_id", "database_id", "configuration_id", "role", "node_type", "leader", "phase",
    "quorum_available", "health", "failure", "installation_state", "ballot", "decided_slot", "applied_slot",
    "durable_state_slot", "memory_floor", "trim_decision_slot", "chosen_trim_slot", "trim_ignored",
    "retained_first_slot", "journal_records", "journal_segment_count", "journal_bytes", "payload_retained_bytes",
    "chain", "page_size", "fts5_enabled", "sqlite_vec_version", "search_feature_version", "simd_backend",
    "mmap_size", "candidate_hard_limit", "write_gate", "trim_mode", "typed_v1", "operation_id",
    "installation_error",
]
MEMBER_KEYS = ["id", "host", "port", "role", "votes", "campaigns", "stores_log", "serves_reads", "serves_writes",
               "promotion_eligible", "self", "leader"]
MEMBERSHIP_KEYS = ["ok", "database_id", "configuration_id", "source", "registry_digest",
                   "highest_allocated_node_id", "phase", "quorum_available", "installation_state", "operation_id",
                   "installation_error", "nodes"]


def keys(text):
    return [k for k, _ in json.loads(text, object_pairs_hook=lambda pairs: pairs)]


class Closed(Exception):
    pass


class Client:
    """One framed connection: TLS when given a context, the hello, the
    shared-secret handshake when given a secret, then authenticated frames."""

    def __init__(self, host, port, secret=None, tls=None, timeout=30):
        raw = socket.create_connection((host, port), timeout=timeout)
        self.sock = tls.wrap_socket(raw, server_hostname=None) if tls else raw
        self.secret = secret
        self.key = None
        self.send_seq = 0
        self.recv_seq = 0
        self.buffer = b""
        hello = struct.pack("<HB", 10, 1) + os.urandom(28)
        self._send_plain(HELLO, hello)
        if secret:
            kind, challenge = self._read_plain()
            assert kind == AUTH_CHALLENGE and len(challenge) == 64
            nonce, proof = challenge[:32], challenge[32:]
            expected = hmac.new(secret, b"qvbase psk server v1" + hello + nonce, hashlib.sha256).digest()
            assert hmac.compare_digest(proof, expected), "server proof"
            self._send_plain(AUTH_PROOF, hmac.new(secret, b"qvbase psk client v1" + hello + nonce,
                                                  hashlib.sha256).digest())
            self.key = hmac.new(secret, b"qvbase psk session v1" + hello + nonce, hashlib.sha256).digest()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def _send_plain(self, kind, payload):
        self.sock.sendall(struct.pack("<IB", len(payload) + 1, kind) + payload)

    def _exact(self, n):
        while len(self.buffer) < n:
            try:
                chunk = self.sock.recv(1 << 20)
            except (ConnectionError, ssl.SSLError, OSError) as e:
                raise Closed(str(e))
            if not chunk:
                raise Closed("end of stream")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def _read_plain(self):
        length, kind = struct.unpack("<IB", self._exact(5))
        return kind, self._exact(length - 1)

    def send_frame(self, kind, payload):
        if self.key is None:
            return self._send_plain(kind, payload)
        seq = struct.pack("<Q", self.send_seq)
        mac = hmac.new(self.key, b"qvbase psk frame v1" + bytes([kind]) + seq + payload, hashlib.sha256).digest()
        self.send_seq += 1
        self.sock.sendall(struct.pack("<IB", len(payload) + 41, kind) + seq + payload + mac)

    def read_frame(self):
        if self.key is None:
            return self._read_plain()
        length, kind = struct.unpack("<IB", self._exact(5))
        body = self._exact(length - 1)
        seq, payload, mac = body[:8], body[8:-32], body[-32:]
        assert struct.unpack("<Q", seq)[0] == self.recv_seq
        expected = hmac.new(self.key, b"qvbase psk frame v1" + bytes([kind]) + seq + payload, hashlib.sha256).digest()
        assert hmac.compare_digest(mac, expected), "frame MAC"
        self.recv_seq += 1
        return kind, payload

    def raw(self, text):
        try:
            self.send_frame(CLIENT_REQUEST, text if isinstance(text, bytes) else text.encode())
        except OSError as e:
            raise Closed(str(e))
        kind, payload = self.read_frame()
        assert kind == CLIENT_RESPONSE
        return payload.decode()

    def call(self, request):
        return json.loads(self.raw(json.dumps(request)))

    def backup(self):
        self.send_frame(CLIENT_REQUEST, b'{"op":"backup"}')
        kind, payload = self.read_frame()
        if kind == CLIENT_RESPONSE:
            return json.loads(payload), None, None
        assert kind == BACKUP_HEADER and len(payload) == 40
        size, digest = struct.unpack("<Q", payload[:8])[0], payload[8:]
        image = bytearray()
        while True:
            kind, payload = self.read_frame()
            if kind == BACKUP_END:
                break
            assert kind == BACKUP_CHUNK
            offset = struct.unpack("<Q", payload[:8])[0]
            assert offset == len(image) and 0 < len(payload) - 8 <= 1 << 20
            image += payload[8:]
        assert len(image) == size
        return None, bytes(image), digest


class Cluster:
    def __init__(self, transport, *extra):
        self.proc = subprocess.Popen([RUNNER, transport, *extra], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.info = json.loads(self.proc.stdout.readline())
        assert "nodes" in self.info, self.info
        self.secret = open(self.info["secret_file"], "rb").read() if self.info["secret_file"] else None
        self.tls_files = self.info["tls"]
        # The first write also creates the reserved tables; a leader that
        # loses its quorum around it (seen under the sanitizers, with other
        # runs on the same core) is followed, so every test begins on a
        # settled leader that has served a write.
        on_leader(self, {"op": "session"})

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def node(self, node_id):
        return self.info["nodes"][node_id - 1]

    def ids(self, leaving_out=()):
        return [n["id"] for n in self.info["nodes"] if n["id"] not in leaving_out]

    def settle(self, leaving_out=()):
        """The leader once every member but those left out (stopped or cut
        off) follows it under one ballot, from each member's status."""
        clients = {}
        last = {}

        def status(node_id):
            try:
                if node_id not in clients:
                    clients[node_id] = self.connect(node_id)
                return clients[node_id].call({"op": "status"})
            except (OSError, Closed) as e:
                if node_id in clients:
                    clients.pop(node_id).close()
                return {"ok": False, "node_id": node_id, "error": str(e)}

        def check():
            last.update((node_id, status(node_id)) for node_id in self.ids(leaving_out))
            return settled_leader(list(last.values()))
        try:
            leader = wait_for(check, timeout=60)
        finally:
            for c in clients.values():
                c.close()
        assert leader, last
        return leader

    def tls_context(self, cert="admin"):
        if not self.tls_files:
            return None
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        ctx.check_hostname = False
        ctx.load_verify_locations(self.tls_files["ca"])
        ctx.load_cert_chain(self.tls_files[cert + "_cert"], self.tls_files[cert + "_key"])
        return ctx

    def connect(self, node_id, cert="admin"):
        n = self.node(node_id)
        return Client(n["host"], n["port"], self.secret, self.tls_context(cert))

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=60)
        except Exception:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture(scope="module", params=["dev-secret", "mutual-tls"])
def cluster(request):
    c = Cluster(request.param)
    yield c
    c.close()


def wait_for(condition, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    return condition()


def ok_text(text):
    """An answer's text once it says ok, for the checks of its key order."""
    ok(json.loads(text))
    return text


def on_leader(cluster, request, leaving_out=()):
    """The answer to a request sent to the settled leader until it says ok: a
    new leader answers "retry" until it has applied what it took over, and
    under load a leader may lose its quorum between two requests. Only for
    requests that may be applied twice, or that carry a session and sequence;
    otherwise fails with the last answer."""
    last = []

    def attempt():
        _, c = leader_client(cluster, leaving_out)
        try:
            last.append(c.call(request))
        finally:
            c.close()
        return last[-1].get("ok") is True and last[-1]
    answer = wait_for(attempt)
    assert answer, last[-1]
    return answer


def delay_votes(cluster, ids, delay_ms):
    """The members named hold their accepts back that long (0: not at all)."""
    for node_id in ids:
        member = cluster.connect(node_id)
        ok(member.call({"op": "test-vote-delay", "delay_ms": delay_ms}))
        member.close()


def leader_client(cluster, leaving_out=()):
    """The settled leader, and a connection to it."""
    leader = cluster.settle(leaving_out)
    return leader, cluster.connect(leader)


def test_every_op_with_golden_key_orders(cluster):
    leader, c = leader_client(cluster)
    follower = next(n["id"] for n in cluster.info["nodes"] if n["id"] != leader)
    f = cluster.connect(follower)
    try:
        status = ok_text(c.raw('{"op":"status"}'))
        assert keys(status) == STATUS_KEYS
        s = json.loads(status)
        assert s["role"] == "leader" and s["leader"] == leader and s["typed_v1"] is True
        assert s["write_gate"] == "fifo-v1" and s["health"] == "healthy" and len(s["database_id"]) == 32
        assert list(s["ballot"]) == ["round", "priority", "node"]

        members = ok_text(c.raw('{"op":"members"}'))
        assert keys(members) == ["ok", "voter_membership", "nodes"]
        for node in json.loads(members)["nodes"]:
            assert list(node) == MEMBER_KEYS
        assert ok(json.loads(f.raw('{"op":"leader"}')))["leader"]["id"] == leader

        # A write on a follower names the leader.
        redirect = refused(f.call({"op": "exec", "sql": "create table t(id integer primary key, v text)"}))
        assert list(redirect) == ["ok", "error", "leader"] and redirect["error"] == "not_leader"
        assert redirect["leader"]["id"] == leader

        plain = ok_text(c.raw('{"op":"exec","sql":"create table t(id integer primary key, v text)"}'))
        assert keys(plain) == ["ok", "changes", "slot", "replayed"]
        typed = ok_text(c.raw(json.dumps({"op": "exec", "format": "typed-v1", "sql": "insert into t(v) values (?)",
                                          "params": [{"t": "text", "v": "a\"b\n"}]})))
        assert keys(typed) == ["ok", "format", "changes", "slot", "replayed", "last_insert_rowid"]
        batch = ok(c.call({"op": "exec", "format": "typed-v1", "sql": "insert into t(v) values (?)",
                           "param_batch": [[{"t": "text", "v": "x%d" % i}] for i in range(5)]}))
        assert batch["changes"] == 5

        for level in ["any", "leader", "linearizable"]:
            rows = ok_text(c.raw(json.dumps({"op": "query", "sql": "select count(*), 1.5 from t", "level": level})))
            assert keys(rows) == ["ok", "columns", "rows", "level"]
            assert json.loads(rows)["rows"] == [["6", "1.5"]] and json.loads(rows)["level"] == level
        typed_rows = ok_text(c.raw(json.dumps({"op": "query", "format": "typed-v1", "sql": "select v, 7, x'00ff' "
                                               "from t where id = ?", "params": [{"t": "int", "i": 1}]})))
        assert keys(typed_rows) == ["ok", "format", "columns", "rows", "level"]
        assert json.loads(typed_rows)["rows"] == [[{"t": "t", "v": "a\"b\n"}, {"t": "i", "i": 7},
                                                   {"t": "b", "v": "AP8="}]]
        assert refused(f.call({"op": "query", "sql": "select 1"}))["error"] == "not_leader"
        assert refused(f.call({"op": "query", "sql": "select 1", "level": "LEADER"}))["message"] == "unknown level"

        session = ok(c.call({"op": "session"}))
        assert list(session) == ["ok", "session_id"]
        request = {"op": "exec", "sql": "insert into t(v) values ('s')", "session": session["session_id"],
                   "sequence": 1}
        first, again = ok(c.call(request)), ok(c.call(request))
        assert first["replayed"] is False and again["replayed"] is True and again["slot"] == 0
        assert ok(c.call({"op": "query", "sql": "select count(*) from t where v = 's'"}))["rows"] == [["1"]]

        enabled = ok_text(c.raw('{"op":"enable-search-feature"}'))
        assert keys(enabled) == ["ok", "slot", "search_feature_version"]
        ok(c.call({"op": "exec", "sql": "create virtual table docs using fts5(body)"}))
        ok(c.call({"op": "exec",
                   "sql": "insert into docs(rowid, body) values (1, 'quick brown fox'), (2, 'lazy dog')"}))
        found = ok(c.call({"op": "search", "fts_table": "docs", "text": "fox", "level": "leader"}))
        assert len(found["rows"]) == 1, found
        assert refused(c.call({"op": "search", "fts_table": "docs", "text": "fox", "fusion": "max"}))["message"] == \
            "unknown fusion"

        applied = ok(c.call({"op": "wait"}))["applied_slot"]
        waited = ok_text(f.raw(json.dumps({"op": "wait", "applied": applied, "timeout_ms": 10000})))
        assert keys(waited) == ["ok", "applied_slot", "decided_slot", "leader", "configuration_id"]
        assert refused(f.call({"op": "wait", "applied": applied + 1000, "timeout_ms": 0}))["message"] == \
            "condition not reached"

        anchor = ok_text(c.raw('{"op":"anchor"}'))
        assert keys(anchor) == ["ok", "durable_state_slot"]
        integrity = ok_text(c.raw('{"op":"integrity"}'))
        assert keys(integrity) == ["ok", "sqlite_ok", "chain_ok", "payloads_ok"]
        applied = ok(c.call({"op": "wait"}))["applied_slot"]
        hashes = []
        for n in cluster.info["nodes"]:
            member = cluster.connect(n["id"])
            ok(member.call({"op": "wait", "applied": applied}))
            hashes.append(ok(member.call({"op": "hash"})))
            member.close()
        assert list(hashes[0]) == ["ok", "chain", "content", "applied_slot"]
        assert len({(h["chain"], h["content"], h["applied_slot"]) for h in hashes}) == 1, hashes
        for n in cluster.info["nodes"]:
            assert not [x for x in os.listdir(n["data_dir"]) if x.startswith(".content-hash-")]

        membership = c.raw('{"op":"membership"}')
        m = json.loads(membership)
        if m.get("ok"):
            assert keys(membership) == MEMBERSHIP_KEYS
        else:
            assert refused(m)["error"] == "no_registry"
        expired = c.raw('{"op":"expire-sessions","retain":1000}')
        if cluster.tls_files is None:
            assert keys(ok_text(expired)) == ["ok", "expired"]
            assert refused(c.call({"op": "expire-sessions"}))["message"] == "expire-sessions needs retain"
        else:
            # Over TLS only an administrator on the allow-list (none here).
            assert refused(json.loads(expired))["error"] == "unauthorized"

        assert c.call({"op": "failpoint", "name": ""}) == {"ok": True}
        assert refused(c.call({"op": "test-vote-delay"}))["message"] == "delay_ms is required"
        assert c.call({"op": "test-vote-delay", "delay_ms": 0}) == {"ok": True}
        assert refused(c.call({"op": "nonsense"}))["message"] == "unknown op"
    finally:
        c.close()
        f.close()


def test_admin_ops_by_transport(cluster):
    leader, c = leader_client(cluster)
    answer = c.call({"op": "replace-voter", "node_id": 9})
    c.close()
    if cluster.tls_files is None:
        assert answer == {"ok": False, "error": "privileged_unavailable",
                          "message": "membership operations require mutual TLS"}
    else:
        # An administrator not on the allow-list, then a node certificate.
        assert refused(answer)["error"] == "unauthorized" and "allow-list" in answer["message"]
        n = cluster.connect(leader, cert="node")
        assert refused(n.call({"op": "replace-voter"}))["message"] == \
            "membership operations require a qavel-admin certificate"
        n.close()
    # A node without the CA key is no enrollment issuer, whoever asks.
    c = cluster.connect(leader)
    assert c.call({"op": "issue-enrollment-token", "node_id": 9}) == {
        "ok": False, "error": "enrollment_disabled", "message": "this node is not an enrollment issuer"}
    c.close()
    if cluster.tls_files is not None:
        # Over TLS, stopping a member or expiring sessions needs an
        # administrator on the allow-list; the member goes on serving.
        for cert, message in [("admin", "administrator is not in this server's allow-list"),
                              ("node", "this operation requires a qavel-admin certificate")]:
            for request in [{"op": "stop"}, {"op": "expire-sessions", "retain": 0}]:
                x = cluster.connect(leader, cert=cert)
                assert x.call(request) == {"ok": False, "error": "unauthorized", "message": message}
                x.close()
        c = cluster.connect(leader)
        assert ok(c.call({"op": "status"}))["health"] == "healthy"
        c.close()


def test_backup_stream_digest_and_sqlite_integrity(cluster):
    leader, c = leader_client(cluster)
    try:
        on_leader(cluster, {"op": "exec", "sql": "create table if not exists big(b blob)"})
        session = on_leader(cluster, {"op": "session"})["session_id"]
        for sequence in range(1, 5):
            on_leader(cluster, {"op": "exec", "sql": "insert into big values (randomblob(300000))",
                                "session": session, "sequence": sequence})
        # The image is streamed by the leader only; leadership may move while
        # the test writes, so the current leader is asked until it serves.
        deadline = time.monotonic() + 20
        while True:
            follower = next(n["id"] for n in cluster.info["nodes"] if n["id"] != leader)
            follower_answer, _, _ = cluster.connect(follower).backup()
            error, image, digest = c.backup()
            if error is None or time.monotonic() > deadline:
                break
            assert refused(error)["error"] in ("not_leader", "retry") and error["message"] == "backup unavailable"
            c.close()
            leader, c = leader_client(cluster)
        assert follower_answer == {"ok": False, "error": "not_leader", "message": "backup unavailable"}
        assert error is None and hashlib.sha256(image).digest() == digest and len(image) > (1 << 20)
        ok(c.call({"op": "status"}))  # the connection serves on
        assert not [x for x in os.listdir(cluster.node(leader)["data_dir"]) if x.startswith(".remote-backup-")]
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "backup.db")
            with open(path, "wb") as out:
                out.write(image)
            db = sqlite3.connect(path)
            assert db.execute("pragma integrity_check").fetchone()[0] == "ok"
            assert db.execute("select count(*) from big").fetchone()[0] >= 4
            db.close()
            shell = shutil.which("sqlite3")
            if shell:
                result = subprocess.run([shell, path, "pragma integrity_check;"], capture_output=True, text=True)
                assert result.stdout.strip() == "ok", result
    finally:
        c.close()


MALFORMED = [
    (b'{"op":"status"} x', "malformed request"),
    (b'{"op":"status"}{"op":"status"}', "malformed request"),
    (b'{"op":"status","op":"status"}', "malformed request"),
    (b'{"op":null}', "malformed request"),
    (b'{}', "unknown op"),
    (b'{"op":"wait","applied":7.5}', "malformed request"),
    (b'{"op":"wait","applied":-1}', "malformed request"),
    (b'{"op":"wait","applied":1e400}', "malformed request"),
    (b'{"op":"query","sql":"select \'\\ud800\'"}', "malformed request"),
    (b'{"op":"exec","sql":"select 1\\u0000; drop table t"}', "malformed request"),
    (b"[" * 1_000_000, "malformed request"),
    (b'{"op":"status","extra":{"a":[1,{"b":null}]}}', None),
    (b'{"op":"exec","sql":"x","session":1}', "session and sequence go together"),
    (b'{"op":"exec","sql":"x","params":[]}', "params require format typed-v1"),
    (b'{"op":"exec","sql":"x","format":"typed-v2"}', "unknown format"),
    (b'{"op":"exec","format":"typed-v1","sql":"select ?","params":[{"t":"blob","v":"AP8"}]}', "invalid params"),
    (b'\xff\xfe', "malformed request"),
]


def test_malformed_input_table(cluster):
    leader, c = leader_client(cluster)
    try:
        for payload, message in MALFORMED:
            answer = json.loads(c.raw(payload))
            if message is None:
                assert answer.get("ok") is True, (payload[:40], answer)
            else:
                assert answer.get("message") == message, (payload[:40], answer)
        wait5 = c.call({"op": "wait", "applied": "5e0", "timeout_ms": "0"})
        assert wait5.get("ok") is True or refused(wait5)["message"] == "condition not reached"
        limit = MAX_FRAME_PAYLOAD - (AUTH_OVERHEAD if cluster.secret else 0)
        largest = b'{"op":"status"}' + b" " * (limit - 15)
        ok(json.loads(c.raw(largest)))
        with pytest.raises(Closed):
            c.raw(largest + b" ")
    finally:
        c.close()
    fresh = cluster.connect(leader)
    assert ok(fresh.call({"op": "status"}))["health"] == "healthy"
    fresh.close()


def test_session_write_exactly_once_across_leader_stop():
    cluster = Cluster("dev-secret")
    try:
        on_leader(cluster, {"op": "exec", "sql": "create table if not exists once(v text)"})
        session = on_leader(cluster, {"op": "session"})["session_id"]
        leader, c = leader_client(cluster)
        # The followers hold their accepts back: the write is in flight when
        # its leader stops.
        delay_votes(cluster, cluster.ids([leader]), 3000)
        request = {"op": "exec", "sql": "insert into once values ('x')", "session": session, "sequence": 1}
        watch = cluster.connect(leader)
        journaled = ok(watch.call({"op": "status"}))["journal_records"]
        c.send_frame(CLIENT_REQUEST, json.dumps(request).encode())
        # The leader has journaled its proposal of the write.
        assert wait_for(lambda: ok(watch.call({"op": "status"}))["journal_records"] > journaled)
        watch.close()
        assert cluster.command("stop %d" % leader) == "ok"
        try:
            kind, payload = c.read_frame()
            first = refused(json.loads(payload))
            assert first["error"] in ("ambiguous", "unavailable"), first
        except Closed:
            pass
        delay_votes(cluster, cluster.ids([leader]), 0)
        assert cluster.settle([leader]) != leader
        # The write's fate is unknown to the client: it sends it again, under
        # the same sequence.
        on_leader(cluster, request, [leader])
        assert on_leader(cluster, {"op": "query", "sql": "select count(*) from once"}, [leader])["rows"] == [["1"]]
        assert on_leader(cluster, request, [leader])["replayed"] is True
        assert cluster.command("start %d" % leader) == "ok"
    finally:
        cluster.close()


def test_isolated_members_refuse_stale_reads():
    cluster = Cluster("dev-secret", "learner")
    try:
        on_leader(cluster, {"op": "exec", "sql": "create table if not exists kv(k integer primary key, v integer)"})
        on_leader(cluster, {"op": "exec", "sql": "insert or replace into kv values (1, 1)"})
        learner = cluster.info["nodes"][-1]["id"]

        # A learner cut off from the leader's stream lags and says so.
        r = cluster.connect(learner)
        assert wait_for(lambda: r.call({"op": "query", "sql": "select v from kv", "level": "any",
                                        "freshness_ms": 5000}).get("ok"))
        assert cluster.command("isolate %d" % learner) == "ok"
        on_leader(cluster, {"op": "exec", "sql": "update kv set v = 5"}, [learner])
        lagging = wait_for(lambda: (lambda a: a if a.get("error") == "stale" else None)(
            r.call({"op": "query", "sql": "select v from kv", "level": "any", "freshness_ms": 300})))
        assert lagging and lagging["message"] == "learner exceeds the requested freshness bound", lagging
        assert refused(r.call({"op": "query", "sql": "select v from kv", "level": "leader"}))["error"] == "not_leader"
        assert cluster.command("heal") == "ok"

        # A voter cut off from its leader refuses a freshness bound.
        follower = cluster.ids([cluster.settle(), learner])[0]
        f = cluster.connect(follower)
        assert wait_for(lambda: f.call({"op": "query", "sql": "select v from kv", "level": "any",
                                        "freshness_ms": 5000}).get("ok"))
        assert cluster.command("isolate %d" % follower) == "ok"
        stale = wait_for(lambda: (lambda a: a if a.get("error") == "stale" else None)(
            f.call({"op": "query", "sql": "select v from kv", "level": "any", "freshness_ms": 300})))
        assert stale and stale["message"] == "learner exceeds the requested freshness bound", stale
        ok(f.call({"op": "query", "sql": "select v from kv", "level": "any"}))
        assert cluster.command("heal") == "ok"
        assert wait_for(lambda: f.call({"op": "query", "sql": "select v from kv", "level": "any",
                                        "freshness_ms": 5000}).get("ok"))

        # A leader cut off with its minority: the majority goes on, and the
        # old leader never answers the older value linearizably.
        f.close()
        leader, c = leader_client(cluster)
        assert cluster.command("isolate %d" % leader) == "ok"
        assert cluster.settle([leader]) != leader
        on_leader(cluster, {"op": "exec", "sql": "update kv set v = 2"}, [leader])
        old = refused(c.call({"op": "query", "sql": "select v from kv"}))
        assert old["error"] in ("retry", "timeout", "not_leader"), old
        # A write to the cut-off leader is committed into its image but never
        # decided: no read there, at any level, returns it.
        racing = cluster.connect(leader)
        journaled = ok(c.call({"op": "status"}))["journal_records"]
        racing.send_frame(CLIENT_REQUEST, b'{"op":"exec","sql":"update kv set v = 99"}')
        assert wait_for(lambda: ok(c.call({"op": "status"}))["journal_records"] > journaled)
        seen = c.call({"op": "query", "sql": "select v from kv", "level": "any"})
        assert seen.get("ok") is not True or seen["rows"] != [["99"]], seen
        assert refused(json.loads(racing.read_frame()[1]))["error"] in ("timeout", "ambiguous", "not_leader")
        assert on_leader(cluster, {"op": "query", "sql": "select v from kv"}, [leader])["rows"] == [["2"]]
        assert cluster.command("heal") == "ok"
    finally:
        cluster.close()
