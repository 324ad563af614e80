"""A three-member cluster inside one process, and a remote client of it.

Usage: cluster.py

Three members are started with cluster_open on loopback, in the development
shared-secret mode (a secret made for this run, in a private temporary
file). A remote pool checks that it reaches the database the members derive
from their member list, then writes, reads at every read level and searches.
The leader is then stopped, the two members left elect another, and the
writes go on. Everything is closed and the temporary directory removed.
The members' own log lines go to a file there, shown only if the run fails.
"""
import hashlib
import json
import os
import secrets
import shutil
import socket
import struct
import sys
import tempfile
import time

import qvbase._qvbase as qv

DATA_VOTER = 0
LEVELS = {"any": 0, "leader": 1, "linearizable": 2}
CLUSTER_ID = "example"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def database_id(members):
    """The id every member derives: the voters' ids and the cluster id."""
    voters = sorted(m[0] for m in members)
    digest = hashlib.sha256(b"qvbase cluster db v1" + b"".join(struct.pack("<I", v) for v in voters)
                            + CLUSTER_ID.encode()).digest()
    return digest[:16][::-1]


def leader_of(remote):
    """The leader a node names, once one is elected."""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        leader = json.loads(qv.remote_status_json(remote))["leader"]
        if leader is not None:
            return leader
        time.sleep(0.05)
    raise RuntimeError("no leader elected")


def run(root):
    secret = os.path.join(root, "secret")
    with open(os.open(secret, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        f.write(secrets.token_hex(32))
    members = tuple((i, f"127.0.0.1:{free_port()}", DATA_VOTER) for i in (1, 2, 3))
    capsules = {node_id: qv.cluster_open(os.path.join(root, f"member-{node_id}"), node_id, members, CLUSTER_ID,
                                         secret, None, None, None, 15000, True)
                for node_id, _, _ in members}
    print(f"qvbase {qv.version()}: three members on " + ", ".join(address for _, address, _ in members))

    seeds = tuple(address for _, address, _ in members)
    remote = qv.remote_open(seeds, None, None, None, secret, True, 2, 3000, 10000, database_id(members), 0)
    try:
        status = json.loads(qv.remote_status_json(remote))
        print(f"remote pool verified database {status['database_id']}; member {leader_of(remote)} leads")
        qv.remote_exec(remote, "create table notes(id integer primary key, body text)", ())
        qv.remote_exec(remote, "create virtual table notes_text using fts5(body)", ())
        qv.remote_exec(remote, "insert into notes(body) values (?)", ("a quorum decides every write",))
        qv.remote_exec_batch(remote, "insert into notes(body) values (?)",
                             (("followers apply the decided slots",), ("the leader proposes, a quorum accepts",)))
        qv.remote_exec(remote, "insert into notes_text(rowid, body) select id, body from notes", ())
        for name, level in LEVELS.items():
            _, rows = qv.remote_query(remote, "select count(*) from notes", (), level, 0)
            print(f"read at level {name}: {rows[0][0]} notes")
        _, hits = qv.remote_search(remote, fts_table="notes_text", text="quorum", k=5)
        print(f"search 'quorum': notes {', '.join(str(h[0]) for h in hits)}")

        leader = leader_of(remote)
        stopped = capsules.pop(leader)
        qv.cluster_close(stopped)
        running = " and ".join(str(node_id) for node_id, c in capsules.items() if qv.cluster_state(c)[0] == 0)
        print(f"stopped member {leader}, the leader (state {qv.cluster_state(stopped)[0]}: stopped); "
              f"members {running} still running")
        for body in ("written after the leader stopped", "and another"):
            qv.remote_exec(remote, "insert into notes(body) values (?)", (body,))
        _, rows = qv.remote_query(remote, "select count(*) from notes", (), LEVELS["linearizable"], 0)
        print(f"member {leader_of(remote)} leads now; linearizable read: {rows[0][0]} notes")
    finally:
        qv.remote_close(remote)
        for capsule in capsules.values():
            qv.cluster_close(capsule)
    print("closed the pool and the members")


def main():
    root = tempfile.mkdtemp(prefix="qvbase-cluster-")
    log_path = os.path.join(root, "members.log")
    saved_stderr = os.dup(2)
    try:
        with open(log_path, "w") as log:
            os.dup2(log.fileno(), 2)
        run(root)
    except BaseException:
        os.dup2(saved_stderr, 2)
        with open(log_path) as log:
            print(log.read(), file=sys.stderr, end="")
        raise
    finally:
        os.dup2(saved_stderr, 2)
        os.close(saved_stderr)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
