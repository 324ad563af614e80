"""Hosted members and remote pools together: three members started with
cluster_open, a remote pool that writes and reads through them at every
level, a member lost and writes going on exactly once, a pending write
resolved, a gateway in front, and the states a member goes through."""
import json
import os
import shutil

import pytest

import qvbase._qvbase as qv
from cluster_answers import ok, refused
from test_cluster_support import (GATEWAY, LEVEL_ANY, LEVEL_LEADER, LEVEL_LINEARIZABLE, Cluster, MemberProcess,
                                  wait_until)


@pytest.fixture
def cluster(tmp_path):
    c = Cluster(tmp_path)
    c.open_all()
    yield c
    c.close_all()


def test_three_members_serve_a_remote_pool_at_every_read_level(cluster):
    remote = cluster.remote()
    try:
        status = ok(json.loads(qv.remote_status_json(remote)))
        assert bytes.fromhex(status["database_id"]) == cluster.database_id()
        assert qv.remote_exec(remote, "create table t(id integer primary key, v text)", ()) == (0, None, False)
        # Texts longer than a short-string buffer travel intact.
        long_text = "a quorum decides every write, " * 20
        assert qv.remote_exec(remote, "insert into t(v) values (?)", (long_text,))[0] == 1
        assert qv.remote_exec_batch(remote, "insert into t(v) values (?)", (("two",), ("three",)))[::2] == (2, False)
        expected = (("id", "v"), ((1, long_text), (2, "two"), (3, "three")))
        assert qv.remote_query(remote, "select ? || v from t where id = ?", ("x" * 40, 1), LEVEL_LINEARIZABLE,
                               0)[1] == (("x" * 40 + long_text,),)
        # Linearizable and leader reads see every acknowledged write at once.
        for level in (LEVEL_LEADER, LEVEL_LINEARIZABLE):
            assert qv.remote_query(remote, "select id, v from t order by id", (), level, 0) == expected
        # A read at level any may be served by a follower that is catching up.
        wait_until(lambda: qv.remote_query(remote, "select id, v from t order by id", (), LEVEL_ANY, 0) == expected,
                   what="a follower to apply the writes")
    finally:
        qv.remote_close(remote)


def test_remote_search_and_status_through_the_cluster(cluster):
    remote = cluster.remote()
    try:
        qv.remote_exec(remote, "create virtual table docs using fts5(body)", ())
        qv.remote_exec_batch(remote, "insert into docs(rowid, body) values (?, ?)",
                             ((1, "raft and paxos agree"), (2, "sqlite stores pages"), (3, "paxos commits slots")))
        columns, rows = qv.remote_search(remote, fts_table="docs", text="paxos", k=5)
        assert len(rows) == 2
        ok(json.loads(qv.remote_status_json(remote)))
        with pytest.raises(qv._QvError):
            qv.remote_search(remote, fts_table="docs", text="paxos", level=7)
    finally:
        qv.remote_close(remote)


def test_a_wrong_expected_database_id_is_refused(cluster):
    wrong = bytes(16)
    with pytest.raises(qv._QvError) as e:
        qv.remote_open(cluster.storage_seeds(), None, None, None, cluster.secret, True, 1, 2000, 2000, wrong, 0)
    assert e.value.code == 3


def test_cluster_call_returns_every_answer(cluster):
    capsule = cluster.capsules[2]
    status = ok(json.loads(qv.cluster_call(capsule, '{"op":"status"}', False)))
    # The call reaches the first member that answers, not the member opened.
    assert status["node_id"] == 1
    refused(json.loads(qv.cluster_call(capsule, '{"op":"no-such-op"}', False)))
    ok(json.loads(qv.cluster_call(capsule, '{"op":"status"}', True)))


def test_a_pending_write_resolves_once_the_followers_return(cluster):
    remote = cluster.remote(pool_size=1, operation_timeout_ms=1500)
    try:
        qv.remote_exec(remote, "create table t(k text primary key)", ())
        leader = cluster.settle()
        followers = [m[0] for m in cluster.members if m[0] != leader]
        for node_id in followers:
            cluster.close(node_id)
        with pytest.raises(qv._QvError) as e:
            qv.remote_exec(remote, "insert into t values ('pending')", ())
        assert e.value.code == 4
        for node_id in followers:
            cluster.open(node_id)
        # The first attempt was accepted by the old leader alone: it lives on
        # when that leader is in the next election's quorum (True), and is
        # dropped when the two returning followers elect one of themselves,
        # so that the resend applies it (False). Either way, exactly once.
        changes, first_applied = wait_until(lambda: _resolve(remote), what="the pending write to resolve")
        assert changes == 1 and first_applied in (True, False)
        assert qv.remote_query(remote, "select k from t", (), LEVEL_LINEARIZABLE, 0)[1] == (("pending",),)
    finally:
        qv.remote_close(remote)


def _resolve(remote):
    try:
        return qv.remote_resolve_pending(remote)
    except qv._QvError:
        return None


def test_a_gateway_in_front_serves_the_same_client(tmp_path):
    c = Cluster(tmp_path, roles=(0, 0, 0, GATEWAY))
    c.open_all()
    try:
        remote = c.remote(seeds=(c.address(4),))
        try:
            qv.remote_exec(remote, "create table t(x)", ())
            qv.remote_exec(remote, "insert into t values (42)", ())
            assert qv.remote_query(remote, "select x from t", (), LEVEL_LINEARIZABLE, 0)[1] == ((42,),)
        finally:
            qv.remote_close(remote)
        assert qv.cluster_state(c.capsules[4]) == (0, "")
    finally:
        c.close_all()


def test_cluster_state_running_stopped_failed_and_closed(tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    alone = Cluster(tmp_path / "a", roles=(0,))
    broken = Cluster(tmp_path / "b", roles=(0,))
    alone.open_all()
    broken.open_all()
    try:
        capsule = alone.capsules[1]
        assert qv.cluster_state(capsule) == (0, "")
        ok(json.loads(qv.cluster_call(capsule, '{"op":"stop"}', False)))
        assert wait_until(lambda: qv.cluster_state(capsule)[0] == 2, what="the stop")
        assert qv.cluster_state(capsule) == (2, "")
        with pytest.raises(qv._QvError) as e:
            qv.cluster_call(capsule, '{"op":"status"}', False)
        assert (e.value.code, e.value.category, e.value.message) == (4, 7, "LocalNodeStopped")

        # A member whose payload folder became a file fails at its next write.
        remote = broken.remote(pool_size=1, operation_timeout_ms=2000)
        try:
            qv.remote_exec(remote, "create table t(x)", ())
            payloads = os.path.join(broken.directory(1), "payloads")
            shutil.rmtree(payloads)
            with open(payloads, "w") as f:
                f.write("not a folder")
            with pytest.raises(qv._QvError):
                qv.remote_exec(remote, "insert into t values (1)", ())
        finally:
            qv.remote_close(remote)
        state, failure = wait_until(lambda: qv.cluster_state(broken.capsules[1])[0] == 4
                                    and qv.cluster_state(broken.capsules[1]), what="the failure")
        assert (state, failure) == (4, "FileNotFound")
        with pytest.raises(qv._QvError) as e:
            qv.cluster_call(broken.capsules[1], '{"op":"status"}', False)
        assert e.value.message == "LocalNodeFailed"
    finally:
        alone.close_all()
        broken.close_all()
    assert qv.cluster_state(capsule) == (2, "")
    with pytest.raises(qv._QvError) as e:
        qv.cluster_call(capsule, '{"op":"status"}', False)
    assert (e.value.code, e.value.category, e.value.message) == (4, 7, "local cluster member is stopped")
    assert qv.cluster_close(capsule) is None


def test_members_in_three_processes_survive_the_leaders_death_with_every_write_once(tmp_path):
    c = Cluster(tmp_path)
    processes = {m[0]: MemberProcess(c, m[0]) for m in c.members}
    remote = c.remote(pool_size=2, operation_timeout_ms=8000)
    try:
        leader = c.settle(list(processes))
        qv.remote_exec(remote, "create table t(k integer primary key)", ())
        acknowledged = []
        for k in range(60):
            if k == 20:
                processes.pop(leader).kill()
            try:
                qv.remote_exec(remote, "insert into t values (?)", (k,))
            except qv._QvError:
                assert wait_until(lambda: _resolve(remote), what=f"write {k} to resolve")[0] == 1
            acknowledged.append(k)
        _, rows = qv.remote_query(remote, "select k from t order by k", (), LEVEL_LINEARIZABLE, 0)
        assert [r[0] for r in rows] == acknowledged
        assert c.settle(list(processes)) != leader
    finally:
        qv.remote_close(remote)
        for p in processes.values():
            p.stop()
