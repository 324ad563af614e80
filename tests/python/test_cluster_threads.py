"""Closing a remote pool or a hosted member while other threads call it:
the close waits for the calls in flight, later calls find the capsule
closed, and nothing a call uses is freed under it (run under
AddressSanitizer by scripts/test.sh)."""
import json
import socket
import threading

import pytest

import qvbase._qvbase as qv
from test_cluster_support import LEVEL_ANY, Cluster

CALLERS = 6


@pytest.fixture
def cluster(tmp_path):
    c = Cluster(tmp_path)
    c.open_all()
    yield c
    c.close_all()


def race_close(call, close, closed_messages):
    """Runs `call` on several threads until each has succeeded at least once,
    closes from this thread, and returns what every caller saw last."""
    started = [threading.Event() for _ in range(CALLERS)]
    outcomes = [None] * CALLERS

    def caller(i):
        while True:
            try:
                call()
                started[i].set()
            except qv._QvError as e:
                outcomes[i] = (e.code, e.message)
                started[i].set()
                return
            except BaseException as e:  # noqa: B036 - reported to the main thread
                outcomes[i] = e
                started[i].set()
                return
    threads = [threading.Thread(target=caller, args=(i,)) for i in range(CALLERS)]
    for t in threads:
        t.start()
    for e in started:
        assert e.wait(30)
    close()
    for t in threads:
        t.join(30)
        assert not t.is_alive()
    for outcome in outcomes:
        assert isinstance(outcome, tuple) and outcome[1] in closed_messages, outcome
    return outcomes


def test_remote_close_while_others_query_and_write(cluster):
    remote = cluster.remote(pool_size=3)
    qv.remote_exec(remote, "create table t(x)", ())
    calls = iter(range(10**9))

    def call():
        if next(calls) % 3 == 0:
            qv.remote_exec(remote, "insert into t values (1)", ())
        else:
            qv.remote_query(remote, "select count(*) from t", (), LEVEL_ANY, 0)
    race_close(call, lambda: qv.remote_close(remote), {"remote handle is closed", "remote handle is closing"})
    assert qv.remote_close(remote) is None


def test_cluster_close_while_others_call(cluster):
    capsule = cluster.capsules.pop(3)
    race_close(lambda: json.loads(qv.cluster_call(capsule, '{"op":"status"}', False)),
               lambda: qv.cluster_close(capsule), {"local cluster member is stopped"})
    assert qv.cluster_state(capsule) == (2, "")


def test_dropping_an_open_cluster_capsule_stops_the_member(cluster):
    capsule = cluster.capsules.pop(3)
    assert qv.cluster_state(capsule) == (0, "")
    del capsule
    # The destructor joined the node thread: the member's port is free again.
    host, port = cluster.address(3).rsplit(":", 1)
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, int(port)))
        s.listen()
