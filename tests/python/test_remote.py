"""The module's remote and cluster functions without a cluster: argument
checks, conversions and their exact messages, unreachable seeds, docstrings,
and the capsules' kinds."""
import pytest

import qvbase._qvbase as qv
from test_cluster_support import free_port, write_secret

REMOTE_OPEN_FAILED = ("remote open failed (invalid options, unreachable seeds, authentication failure, or "
                      "database identity mismatch)")
CLUSTER_OPEN_FAILED = "cluster member failed to start (bad options, locked directory, or startup timeout)"


@pytest.fixture
def secret(tmp_path):
    return write_secret(str(tmp_path / "secret"))


def remote_open(seeds, secret=None, expected=None, **kw):
    return qv.remote_open(seeds, None, None, None, secret, secret is not None, 1, kw.get("connect", 300),
                          kw.get("operation", 300), expected, 0)


def raised(call, *args, **kwargs):
    with pytest.raises(qv._QvError) as e:
        call(*args, **kwargs)
    return e.value.code, e.value.category, e.value.message


def test_all_39_functions_are_there():
    names = [n for n in dir(qv) if not n.startswith("_")]
    assert len(names) == 39


@pytest.mark.parametrize("name, doc", [
    ("cluster_open", "cluster_open(directory, node_id, members, cluster_id, auth_file, tls_cert, tls_key, tls_ca, "
                     "startup_timeout_ms, allow_psk) -> cluster capsule"),
    ("cluster_close", "cluster_close(capsule)\n\nStop the member and join its thread."),
    ("cluster_state", "cluster_state(capsule) -> (state, failure)\n\nRead local lifecycle state."),
    ("cluster_call", "cluster_call(capsule, request, leader) -> str\n\nIssue one hosted-member RPC."),
    ("remote_open", "remote_open(seeds, tls_ca, tls_cert, tls_key, auth_file, allow_psk, pool_size, "
                    "connect_timeout_ms, operation_timeout_ms, expected_database_id) -> remote capsule"),
    ("remote_close", "remote_close(capsule)\n\nClose the pool; idempotent."),
    ("remote_exec", "remote_exec(capsule, sql, params) -> (changes, lastrowid, replayed)"),
    ("remote_exec_batch", "remote_exec_batch(capsule, sql, rows) -> (changes, lastrowid, replayed)\n\n"
                          "One atomic replicated batch; uniform row shape."),
    ("remote_query", "remote_query(capsule, sql, params, level, freshness_ms) -> (columns, rows)"),
    ("remote_search", "remote_search(capsule, **options) -> (columns, rows)"),
    ("remote_resolve_pending", "remote_resolve_pending(capsule) -> (changes, replayed)"),
    ("remote_status_json", "remote_status_json(capsule) -> str"),
])
def test_docstrings(name, doc):
    assert getattr(qv, name).__doc__ == doc


def test_remote_open_argument_checks():
    with pytest.raises(TypeError):  # the eleventh argument is required
        qv.remote_open(("127.0.0.1:1",), None, None, None, None, False, 1, 0, 0, None)
    assert raised(remote_open, ["127.0.0.1:1"]) == (2, 4, "seeds must be a non-empty tuple of strings")
    assert raised(remote_open, ()) == (2, 4, "seeds must be a non-empty tuple of strings")
    with pytest.raises(TypeError):
        remote_open((1,))
    with pytest.raises(TypeError):
        remote_open(("127.0.0.1:1",), expected=bytearray(16))
    assert raised(remote_open, ("127.0.0.1:1",), expected=bytes(15)) == \
        (2, 4, "expected_database_id must be exactly 16 bytes")


def test_remote_open_failures_carry_the_fixed_message(secret):
    # Plain TCP without TLS or the development secret is refused as misuse.
    assert raised(remote_open, ("127.0.0.1:1",)) == (2, 4, REMOTE_OPEN_FAILED)
    # Nobody listens: the pool cannot verify a node.
    code, category, message = raised(remote_open, (f"127.0.0.1:{free_port()}",), secret)
    assert (code, category, message) == (4, 7, REMOTE_OPEN_FAILED)


def test_cluster_open_argument_checks(tmp_path, secret):
    directory = str(tmp_path / "m")
    assert raised(qv.cluster_open, directory, 1, [(1, "127.0.0.1:1", 0)], None, None, None, None, None, 0,
                  False) == (2, 4, "members must be a tuple of (id, address, role)")
    with pytest.raises(TypeError):
        qv.cluster_open(directory, 1, ((1, "127.0.0.1:1"),), None, None, None, None, None, 0, False)
    with pytest.raises(TypeError):
        qv.cluster_open(directory, 1, ([1, "127.0.0.1:1", 0],), None, None, None, None, None, 0, False)
    # An empty member list reaches the start, which refuses it.
    assert raised(qv.cluster_open, directory, 1, (), None, None, None, None, None, 0, False) == \
        (2, 4, CLUSTER_OPEN_FAILED)
    assert raised(qv.cluster_open, directory, 1, ((1, "localhost:7001", 0),), None, secret, None, None, None, 0,
                  True) == (2, 4, CLUSTER_OPEN_FAILED)
    assert raised(qv.cluster_open, directory, 1, ((1, "127.0.0.1:7001", 0),), None, str(tmp_path / "none"),
                  None, None, None, 0, True) == (2, 4, CLUSTER_OPEN_FAILED)


def test_capsule_kinds_are_checked(tmp_path):
    conn = qv.open(str(tmp_path / "local"))
    try:
        for call in (lambda: qv.remote_close(conn), lambda: qv.remote_status_json(conn),
                     lambda: qv.remote_exec(conn, "select 1", ()), lambda: qv.cluster_close(conn),
                     lambda: qv.cluster_state(conn), lambda: qv.cluster_call(conn, "{}", False),
                     lambda: qv.remote_search(conn, fts_table="t")):
            with pytest.raises(ValueError):
                call()
    finally:
        qv.close(conn)
