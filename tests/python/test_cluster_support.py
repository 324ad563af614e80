"""Clusters of hosted members on loopback for the remote and cluster tests:
members started with cluster_open in this process or in child processes, in
the development shared-secret mode, and remote pools over them. Run as a
script it hosts one member until its standard input closes."""
import hashlib
import json
import os
import secrets
import signal
import socket
import struct
import subprocess
import sys
import time

import qvbase._qvbase as qv
from cluster_answers import settled_leader

DATA_VOTER, WITNESS, STANDBY, READ_REPLICA, GATEWAY = range(5)
LEVEL_ANY, LEVEL_LEADER, LEVEL_LINEARIZABLE = range(3)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def hold_port():
    """A socket bound to a port of its own, never listening: while it is
    open, no other bind to port 0 and no outgoing connection is given that
    port, yet a member's listener (which reuses addresses) binds it."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    return s


def write_secret(path):
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        f.write(secrets.token_hex(24))
    return path


def expected_database_id(members, cluster_id):
    """The id every member derives, as the status answer spells it."""
    voters = sorted(m[0] for m in members if m[2] in (DATA_VOTER, WITNESS))
    digest = hashlib.sha256(b"qvbase cluster db v1" + b"".join(struct.pack("<I", v) for v in voters)
                            + cluster_id.encode()).digest()
    return digest[:16][::-1]


def wait_until(condition, timeout=20.0, what="condition"):
    """`what` names the condition, or is called for its name (and what was
    last seen) when the wait times out."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out waiting for {what() if callable(what) else what}")
        time.sleep(0.02)


class Cluster:
    """Members with their addresses; each is opened and closed on demand."""

    def __init__(self, tmp_path, roles=(DATA_VOTER,) * 3, cluster_id="pytest"):
        self.root = tmp_path
        self.cluster_id = cluster_id
        # Held for the cluster's life: a port merely found free could go to
        # another test's socket before its member binds it.
        self.port_holds = [hold_port() for _ in roles]
        self.members = tuple((i + 1, f"127.0.0.1:{h.getsockname()[1]}", role)
                             for i, (h, role) in enumerate(zip(self.port_holds, roles)))
        self.secret = write_secret(str(tmp_path / "secret"))
        self.capsules = {}

    def directory(self, node_id):
        return str(self.root / f"member-{node_id}")

    def address(self, node_id):
        return self.members[node_id - 1][1]

    def open(self, node_id, timeout_ms=15000):
        self.capsules[node_id] = qv.cluster_open(self.directory(node_id), node_id, self.members, self.cluster_id,
                                                 self.secret, None, None, None, timeout_ms, True)
        return self.capsules[node_id]

    def open_all(self):
        for m in self.members:
            self.open(m[0])
        self.settle()

    def close(self, node_id):
        qv.cluster_close(self.capsules.pop(node_id))

    def close_all(self):
        for node_id in list(self.capsules):
            self.close(node_id)

    def storage_seeds(self):
        return tuple(m[1] for m in self.members if m[2] != GATEWAY)

    def database_id(self):
        return expected_database_id(self.members, self.cluster_id)

    def remote(self, seeds=None, pool_size=2, operation_timeout_ms=10000):
        return qv.remote_open(seeds or self.storage_seeds(), None, None, None, self.secret, True, pool_size, 3000,
                              operation_timeout_ms, self.database_id(), 0)

    def settle(self, node_ids=None):
        """The leader once every member named (by default each one opened
        here that stores data) follows it under one ballot, from each
        member's own status: a test's first request waits for this."""
        if node_ids is None:
            node_ids = [m[0] for m in self.members if m[0] in self.capsules and m[2] != GATEWAY]
        pools = {}
        last = {}

        def status(node_id):
            try:
                if node_id not in pools:
                    pools[node_id] = self.remote(seeds=(self.address(node_id),), pool_size=1)
                return json.loads(qv.remote_status_json(pools[node_id]))
            except qv._QvError as e:
                return {"ok": False, "node_id": node_id, "error": e.message}

        def check():
            last.update((node_id, status(node_id)) for node_id in node_ids)
            return settled_leader(list(last.values()))
        try:
            return wait_until(check, timeout=60, what=lambda: f"every member to follow one leader: {last}")
        finally:
            for pool in pools.values():
                qv.remote_close(pool)


class MemberProcess:
    """One member hosted by a child process of its own."""

    def __init__(self, cluster, node_id):
        args = [sys.executable, __file__, cluster.directory(node_id), str(node_id), json.dumps(cluster.members),
                cluster.cluster_id, cluster.secret]
        env = dict(os.environ)
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        line = self.process.stdout.readline()
        if line.strip() != b"ready":
            self.process.kill()
            self.process.wait(10)
            raise AssertionError(f"member {node_id} did not start: {line!r}")

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        assert self.process.wait(10) == -signal.SIGKILL

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            assert self.process.wait(20) == 0


def host_member(directory, node_id, members, cluster_id, secret):
    members = tuple(tuple(m) for m in json.loads(members))
    capsule = qv.cluster_open(directory, int(node_id), members, cluster_id, secret, None, None, None, 15000, True)
    print("ready", flush=True)
    sys.stdin.read()
    qv.cluster_close(capsule)


if __name__ == "__main__":
    host_member(*sys.argv[1:])
