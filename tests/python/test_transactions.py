"""Batch transactions, live transactions with savepoints, and sessions."""
import gc

import pytest

import qvbase._qvbase as qv
from native_errors import raises_native


@pytest.fixture
def table(conn):
    qv.exec_script(conn, "create table t(x unique)")
    return conn


def values(conn):
    return [x for (x,) in qv.query(conn, "select x from t order by x", ())[1]]


# --- batches ---------------------------------------------------------------

def test_batch_commits_all_statements_as_one(table):
    tx = qv.begin(table)
    for i in range(5):
        assert qv.tx_exec(tx, "insert into t values (?)", (i,)) is None
    qv.tx_exec(tx, "update t set x = x + 10 where x < ?", (2,))
    assert values(table) == []  # nothing touches the database before commit
    assert qv.tx_commit(tx) == 7
    assert values(table) == [2, 3, 4, 10, 11]
    assert qv.tx_close(tx) is None
    assert qv.tx_close(tx) is None


def test_failed_batch_writes_nothing_and_stays_finished(table):
    qv.exec(table, "insert into t values (100)", ())
    tx = qv.begin(table)
    qv.tx_exec(tx, "insert into t values (1)", ())
    qv.tx_exec(tx, "insert into t values (2)", ())
    qv.tx_exec(tx, "insert into t values (100)", ())  # violates the unique constraint
    with raises_native(1, 1) as info:
        qv.tx_commit(tx)
    assert "UNIQUE" in info.value.message
    assert values(table) == [100]
    with raises_native(2, 4, "TransactionFinished"):
        qv.tx_commit(tx)
    with raises_native(2, 0, "TransactionFinished"):
        qv.tx_exec(tx, "insert into t values (3)", ())
    qv.tx_close(tx)
    assert values(table) == [100]


def test_empty_batch_and_bad_statement_parameters(table):
    tx = qv.begin(table)
    with raises_native(2, 4, "parameters must be passed as a tuple"):
        qv.tx_exec(tx, "insert into t values (?)", [1])
    with pytest.raises(OverflowError):
        qv.tx_exec(tx, "insert into t values (?)", (2**64,))
    with raises_native(2, 4, "EmptyTransaction"):
        qv.tx_commit(tx)
    qv.tx_close(tx)


def test_calls_on_a_closed_transaction(table):
    tx = qv.begin(table)
    qv.tx_close(tx)
    with raises_native(2, 4, "transaction handle is closed"):
        qv.tx_exec(tx, "insert into t values (1)", ())
    with raises_native(2, 4, "transaction handle is closed"):
        qv.tx_commit(tx)
    # The closed check comes before converting the parameters.
    with raises_native(2, 4, "transaction handle is closed"):
        qv.tx_exec(tx, "insert into t values (1)", [object()])


def test_transaction_outlives_a_closed_connection(table):
    tx = qv.begin(table)
    qv.tx_exec(tx, "insert into t values (1)", ())
    qv.close(table)
    with raises_native(2, 4, "connection handle is closed"):
        qv.tx_exec(tx, "insert into t values (2)", ())
    with raises_native(2, 4, "connection handle is closed"):
        qv.tx_commit(tx)
    assert qv.tx_close(tx) is None
    assert qv.tx_close(tx) is None
    with raises_native(2, 4, "connection handle is closed"):
        qv.begin(table)


def test_transaction_keeps_its_connection_capsule_alive(data_dir):
    conn = qv.open(data_dir)
    qv.exec_script(conn, "create table t(x)")
    tx = qv.begin(conn)
    del conn
    gc.collect()
    qv.tx_exec(tx, "insert into t values (1)", ())
    assert qv.tx_commit(tx) == 1
    # Dropping the transaction releases the connection, and with it the
    # directory.
    del tx
    conn = qv.open(data_dir)
    try:
        assert values(conn) == [1]
    finally:
        qv.close(conn)


def test_transaction_capsule_is_not_taken_for_a_connection_and_back(table):
    tx = qv.begin(table)
    with pytest.raises(ValueError):
        qv.tx_exec(table, "select 1", ())
    with pytest.raises(ValueError):
        qv.tx_close(table)
    with pytest.raises(ValueError):
        qv.begin(tx)
    qv.tx_close(tx)


# --- live transactions -----------------------------------------------------

def test_live_transaction_with_savepoints(table):
    assert qv.live_active(table) is False
    qv.live_begin(table)
    assert qv.live_active(table) is True
    assert qv.live_exec(table, "insert into t values (?)", (1,)) == (1, 1, False, None)
    qv.live_exec(table, "insert into t values (2)", ())
    qv.live_savepoint(table, 3)
    qv.live_exec(table, "insert into t values (3)", ())
    # The transaction's own reads see its uncommitted rows.
    assert values(table) == [1, 2, 3]
    qv.live_rollback_to_savepoint(table, 3)
    qv.live_release_savepoint(table, 3)
    qv.live_savepoint(table, 4)
    # Rowid 3 again, handed out anew after the rollback: still reported.
    assert qv.live_exec(table, "insert into t values (4) returning x * 10", ()) == (
        1, 3, False, (("x * 10",), ((40,),)))
    assert qv.live_exec(table, "insert into t values (5)", ())[1] == 4
    qv.live_exec(table, "delete from t where x = 5", ())
    qv.live_release_savepoint(table, 4)
    # Inserts of 1, 2, 4 and 5 and the delete; the statement rolled back is
    # not counted.
    assert qv.live_commit(table) == 5
    assert qv.live_active(table) is False
    assert values(table) == [1, 2, 4]


def test_live_statement_failure_keeps_the_transaction(table, data_dir):
    qv.live_begin(table)
    qv.live_exec(table, "insert into t values (1)", ())
    with raises_native(1, 1):
        qv.live_exec(table, "insert into t values (1)", ())
    assert qv.live_active(table)
    qv.live_exec(table, "insert into t values (2)", ())
    assert qv.live_commit(table) == 2
    qv.close(table)
    conn = qv.open(data_dir)
    try:
        assert values(conn) == [1, 2]
    finally:
        qv.close(conn)


def test_live_rollback_and_misuse(table):
    with raises_native(2, 4, "NoTransaction"):
        qv.live_exec(table, "insert into t values (1)", ())
    with raises_native(2, 4, "NoTransaction"):
        qv.live_commit(table)
    qv.live_begin(table)
    with raises_native(2, 4, "TransactionOpen"):
        qv.live_begin(table)
    with raises_native(2, 4, "TransactionOpen"):
        qv.exec(table, "insert into t values (9)", ())
    with raises_native(1, 9):
        qv.live_release_savepoint(table, 77)
    qv.live_exec(table, "insert into t values (1)", ())
    qv.live_rollback(table)
    assert not qv.live_active(table)
    assert values(table) == []


def test_live_commit_without_statements(table):
    qv.live_begin(table)
    assert qv.live_commit(table) == 0


def test_closing_with_a_live_transaction_loses_it(table, data_dir):
    qv.live_begin(table)
    qv.live_exec(table, "insert into t values (1)", ())
    qv.close(table)
    conn = qv.open(data_dir)
    try:
        assert values(conn) == []
        assert qv.live_active(conn) is False
    finally:
        qv.close(conn)


# --- sessions --------------------------------------------------------------

def test_session_replay_and_gap(table, data_dir):
    s = qv.session_open(table)
    assert isinstance(s, int) and s >= 1
    assert qv.session_open(table) == s + 1
    with raises_native(1, 8, "ResultExpired"):
        qv.exec_idempotent(table, s, 0, "insert into t values (0)")
    with raises_native(1, 8, "SequenceGap"):
        qv.exec_idempotent(table, s, 2, "insert into t values (2)")
    assert qv.exec_idempotent(table, s, 1, "insert into t values (10); insert into t values (11)") == (2, False)
    # A retry is answered from the session, and runs nothing.
    assert qv.exec_idempotent(table, s, 1, "insert into t values (10); insert into t values (11)") == (2, True)
    assert qv.exec_idempotent(table, s, 1, "delete from t") == (2, True)
    assert values(table) == [10, 11]
    with raises_native(1, 8, "SequenceGap"):
        qv.exec_idempotent(table, s, 3, "insert into t values (3)")
    # A failed write leaves the sequence open for another try.
    with raises_native(1, 1):
        qv.exec_idempotent(table, s, 2, "insert into t values (10)")
    assert qv.exec_idempotent(table, s, 2, "insert into t values (12)") == (1, False)
    with raises_native(1, 8, "ResultExpired"):
        qv.exec_idempotent(table, s, 1, "insert into t values (13)")
    # Sessions are replicated state: they survive a reopen.
    qv.close(table)
    conn = qv.open(data_dir)
    try:
        assert qv.exec_idempotent(conn, s, 2, "insert into t values (12)") == (1, True)
        with raises_native(1, 8, "UnknownSession"):
            qv.exec_idempotent(conn, s + 100, 1, "insert into t values (1)")
        with raises_native(1, 8, "UnknownSession"):
            qv.exec_idempotent(conn, 2**64 - 1, 1, "insert into t values (1)")
        assert values(conn) == [10, 11, 12]
    finally:
        qv.close(conn)


def test_idempotent_write_refuses_parameters(table):
    s = qv.session_open(table)
    for sql in ("insert into t values (?)", "insert into t values (1); insert into t values (:x)"):
        with raises_native(2, 4, "ParameterCountMismatch"):
            qv.exec_idempotent(table, s, 1, sql)
    assert values(table) == []
    # The sequence is still free.
    assert qv.exec_idempotent(table, s, 1, "insert into t values (1)") == (1, False)


def test_expire_sessions(table):
    old = qv.session_open(table)
    qv.exec_idempotent(table, old, 1, "insert into t values (1)")
    newer = qv.session_open(table)
    assert qv.expire_sessions(table, 1000) == 0
    assert qv.expire_sessions(table, 0) == 1
    with raises_native(1, 8, "UnknownSession"):
        qv.exec_idempotent(table, old, 2, "insert into t values (2)")
    assert qv.exec_idempotent(table, newer, 1, "insert into t values (2)") == (1, False)
