"""Opening and closing local connections, the functions on them, and the
errors they raise."""
import os
import sqlite3

import pytest

import qvbase._qvbase as qv
from native_errors import raises_native

CLOSED = "connection handle is closed"

# Every function that takes a connection capsule, with arguments that would
# otherwise be valid.
CONNECTION_CALLS = [
    ("describe", ("select 1",)),
    ("query", ("select 1", ())),
    ("exec", ("create table t(x)", ())),
    ("exec_script", ("create table t(x)",)),
    ("begin", ()),
    ("session_open", ()),
    ("exec_idempotent", (1, 1, "create table t(x)")),
    ("snapshot", ()),
    ("backup", ("/nonexistent/backup.db",)),
    ("integrity_check", ()),
    ("expire_sessions", (0,)),
    ("search", ()),
    ("live_begin", ()),
    ("live_exec", ("create table t(x)", ())),
    ("live_savepoint", (1,)),
    ("live_release_savepoint", (1,)),
    ("live_rollback_to_savepoint", (1,)),
    ("live_commit", ()),
    ("live_rollback", ()),
    ("live_active", ()),
    ("statement_parameter_name", ("select :a", 1)),
]


def test_close_twice_and_calls_after_close(data_dir):
    c = qv.open(data_dir)
    assert qv.close(c) is None
    assert qv.close(c) is None
    for name, args in CONNECTION_CALLS:
        with raises_native(2, 4, CLOSED):
            getattr(qv, name)(c, *args)
    # The directory was released: it opens again.
    qv.close(qv.open(data_dir))


def test_closed_check_comes_before_argument_conversion(data_dir):
    c = qv.open(data_dir)
    qv.close(c)
    with raises_native(2, 4, CLOSED):
        qv.query(c, "select ?", [1])
    with raises_native(2, 4, CLOSED):
        qv.search(c, fts_table="t", candidate_count=-1)


def test_second_open_of_an_open_directory(conn, data_dir):
    with raises_native(4, 7, "cannot open qavelbase data directory (it may be locked by another process)"):
        qv.open(data_dir)
    # The first connection is unharmed.
    assert qv.query(conn, "select 1", ())[1] == ((1,),)


def test_open_of_a_path_that_is_a_file(tmp_path):
    f = tmp_path / "file"
    f.write_text("not a directory")
    with pytest.raises(qv._QvError) as info:
        qv.open(str(f))
    e = info.value
    assert e.message == "cannot open qavelbase data directory (it may be locked by another process)"
    assert e.category == (7 if e.code == 4 else 4)


def test_data_survives_close_and_reopen(data_dir):
    c = qv.open(data_dir)
    qv.exec_script(c, "create table t(x); insert into t values ('kept')")
    qv.close(c)
    c = qv.open(data_dir)
    try:
        assert qv.query(c, "select x from t", ()) == (("x",), (("kept",),))
    finally:
        qv.close(c)


def test_dropping_the_capsule_closes_the_connection(data_dir):
    c = qv.open(data_dir)
    qv.exec_script(c, "create table t(x)")
    del c
    # The lock on the directory went with it.
    qv.close(qv.open(data_dir))


@pytest.mark.parametrize("capsule", [42, None, "qvbase.connection", object()])
def test_not_a_capsule_is_the_interpreters_error(capsule):
    for name, args in CONNECTION_CALLS + [("close", ())]:
        with pytest.raises(Exception) as info:
            getattr(qv, name)(capsule, *args)
        assert not isinstance(info.value, qv._QvError), name


def test_transaction_capsule_is_not_a_connection(conn):
    qv.exec_script(conn, "create table t(x)")
    tx = qv.begin(conn)
    with pytest.raises(ValueError):
        qv.close(tx)
    with pytest.raises(ValueError):
        qv.query(tx, "select 1", ())
    # Both stay open.
    qv.tx_exec(tx, "insert into t values (1)", ())
    assert qv.tx_commit(tx) == 1
    qv.tx_close(tx)


@pytest.mark.parametrize("call, args", [
    ("open", ()), ("open", (1,)), ("close", ()), ("query", ("c", "select 1")),
    ("exec", ("c",)), ("describe", ("c", "select 1", 2)), ("live_savepoint", ("c", "one")),
    ("exec_idempotent", ("c", "one", 1, "select 1")),
])
def test_argument_parsing_errors_are_the_interpreters(call, args):
    with pytest.raises((TypeError, OverflowError)):
        getattr(qv, call)(*args)


def test_open_refuses_a_path_with_a_nul_byte(tmp_path):
    with pytest.raises(ValueError):
        qv.open(str(tmp_path / "a\x00b"))


def test_sql_failures_carry_code_category_and_message(conn):
    qv.exec_script(conn, "create table t(x unique)")
    qv.exec(conn, "insert into t values (1)", ())
    with raises_native(1, 1) as info:
        qv.exec(conn, "insert into t values (1)", ())
    assert "UNIQUE constraint failed" in info.value.message
    with raises_native(1, 9) as info:
        qv.query(conn, "select * from missing", ())
    assert "no such table: missing" in info.value.message
    with raises_native(2, 4, "statement is not read-only"):
        qv.query(conn, "update t set x = 2", ())
    with raises_native(2, 4, "ParameterCountMismatch"):
        qv.query(conn, "select ?, ?", (1,))
    # Nothing of the failed statements was written.
    assert qv.query(conn, "select x from t", ())[1] == ((1,),)


def test_exec_script_runs_every_statement_as_one_write(conn):
    assert qv.exec_script(conn, "create table t(x); insert into t values (1); insert into t values (2)") == 2
    with raises_native(1, 1):
        qv.exec_script(conn, "insert into t values (3); create table u(y not null); insert into u values (null)")
    assert qv.query(conn, "select count(*) from t", ())[1] == ((2,),)
    assert qv.query(conn, "select count(*) from sqlite_master where name = 'u'", ())[1] == ((0,),)
    # A transaction statement inside a script is refused, and nothing changes.
    with pytest.raises(qv._QvError):
        qv.exec_script(conn, "begin; insert into t values (4); commit")
    assert qv.query(conn, "select count(*) from t", ())[1] == ((2,),)


def test_renaming_into_the_reserved_prefix_is_refused(conn):
    qv.exec_script(conn, "create table t(x); insert into t values (1)")
    for sql in ("alter table t rename to __qavel_t", "alter table t rename to __QAVEL_SESSIONS2"):
        with pytest.raises(qv._QvError):
            qv.exec(conn, sql, ())
    with pytest.raises(qv._QvError):
        qv.exec_script(conn, "insert into t values (2); alter table t rename to __qavel_t")
    qv.live_begin(conn)
    qv.live_exec(conn, "alter table t rename to __qavel_t", ())
    with pytest.raises(qv._QvError):
        qv.live_commit(conn)
    # The table kept its name and its rows, and stays writable.
    assert qv.exec(conn, "insert into t values (3)", ())[0] == 1
    assert qv.query(conn, "select x from t order by x", ())[1] == ((1,), (3,))
    assert qv.query(conn, "select count(*) from sqlite_master where name like '\\_\\_qavel\\_%' escape '\\'",
                    ())[1] == ((2,),)


@pytest.mark.parametrize("sql, expected", [
    ("select 1", (0, 1, True, False)),
    ("select ?1, ?2, :name from sqlite_master", (3, 3, True, False)),
    ("insert into t values (?)", (1, 0, False, False)),
    ("insert into t values (?) returning x, rowid", (1, 2, False, False)),
    ("select 1; select 2", (0, 1, True, True)),
    ("select 1;   \n  ", (0, 1, True, False)),
])
def test_describe(conn, sql, expected):
    qv.exec_script(conn, "create table t(x)")
    assert qv.describe(conn, sql) == expected


def test_describe_of_bad_sql(conn):
    with raises_native(1, 9):
        qv.describe(conn, "selec 1")


@pytest.mark.parametrize("sql, index, name", [
    ("select :alpha, @beta, $gamma", 1, ":alpha"),
    ("select :alpha, @beta, $gamma", 3, "$gamma"),
    ("select ?1, ?7", 7, "?7"),
    ("select ?1, ?7", 2, ""),
    ("select ?", 1, ""),
])
def test_statement_parameter_name(conn, sql, index, name):
    assert qv.statement_parameter_name(conn, sql, index) == name


def test_backup_reads_back_with_sqlite3(conn, tmp_path):
    qv.exec_script(conn, "create table t(x, y); insert into t values (1, 'one'), (2, x'0002')")
    qv.exec(conn, "insert into t values (?, ?)", (3, "three"))
    target = tmp_path / "backup.db"
    assert qv.backup(conn, str(target)) is None
    db = sqlite3.connect(str(target))
    try:
        assert db.execute("pragma integrity_check").fetchall() == [("ok",)]
        assert db.execute("select x, y from t order by x").fetchall() == [
            (1, "one"), (2, b"\x00\x02"), (3, "three")]
    finally:
        db.close()
    # An existing file is never overwritten.
    with raises_native(1, 9):
        qv.backup(conn, str(target))
    db = sqlite3.connect(str(target))
    try:
        assert db.execute("select count(*) from t").fetchall() == [(3,)]
    finally:
        db.close()
    # The connection goes on as before.
    qv.exec(conn, "insert into t values (4, 'four')", ())
    assert qv.query(conn, "select count(*) from t", ())[1] == ((4,),)


def test_backup_inside_the_data_directory_is_refused(conn, data_dir, tmp_path):
    qv.exec_script(conn, "create table t(x); insert into t values (1)")
    link = tmp_path / "link"
    os.symlink(os.path.join(data_dir, "consensus"), link)
    for target in (os.path.join(data_dir, "backup.db"), os.path.join(data_dir, "payloads", "backup.db"),
                   str(link / ".." / "backup.db")):
        with raises_native(1, 9, "backup destination is inside the data directory"):
            qv.backup(conn, target)
    assert not os.path.exists(os.path.join(data_dir, "backup.db"))
    assert not os.path.exists(os.path.join(data_dir, "payloads", "backup.db"))
    # Beside the data directory is fine.
    assert qv.backup(conn, str(tmp_path / "backup.db")) is None


def test_backup_to_a_directory_that_does_not_exist_fails(conn, tmp_path):
    with pytest.raises(qv._QvError) as info:
        qv.backup(conn, str(tmp_path / "missing" / "backup.db"))
    assert info.value.code != 0 and info.value.message


def test_snapshot_and_integrity_check(conn, data_dir):
    qv.exec_script(conn, "create table t(x)")
    for i in range(20):
        qv.exec(conn, "insert into t values (?)", (i,))
    assert qv.snapshot(conn) is None
    assert qv.integrity_check(conn) is None
    qv.exec(conn, "insert into t values (20)", ())
    assert qv.integrity_check(conn) is None
    qv.close(conn)
    c = qv.open(data_dir)
    try:
        assert qv.query(c, "select count(*), sum(x) from t", ())[1] == ((21, 210),)
        assert qv.integrity_check(c) is None
    finally:
        qv.close(c)


def test_integrity_check_failure_is_raised_with_its_findings(conn, data_dir):
    qv.exec_script(conn, "create table t(x)")
    qv.exec(conn, "insert into t values (1)", ())
    payloads = [os.path.join(d, f) for d, _, files in os.walk(os.path.join(data_dir, "payloads")) for f in files]
    assert payloads
    os.remove(payloads[0])
    with raises_native(3, 6) as info:
        qv.integrity_check(conn)
    assert "payloads_ok=false" in info.value.message


DOCSTRINGS = {
    "open": "open(path) -> capsule\n\nOpen or create a qavelbase data directory.",
    "close": "close(capsule)\n\nClose the native handle; idempotent.",
    "describe": "describe(capsule, sql) -> (parameter_count, column_count, read_only, has_tail)",
    "query": "query(capsule, sql, params) -> (columns, rows)",
    "exec": "exec(capsule, sql, params) -> (changes, lastrowid, replayed, returning)",
    "exec_script": "exec_script(capsule, sql) -> changes",
    "begin": "begin(capsule) -> transaction capsule",
    "tx_exec": "tx_exec(txcapsule, sql, params)\n\nQueue one statement.",
    "tx_commit": "tx_commit(txcapsule) -> changes\n\nCommit the batch atomically.",
    "tx_close": "tx_close(txcapsule)\n\nRelease the transaction; idempotent.",
    "session_open": "session_open(capsule) -> session id",
    "exec_idempotent": "exec_idempotent(capsule, session, sequence, sql) -> (changes, replayed)",
    "snapshot": "snapshot(capsule)",
    "backup": "backup(capsule, path)",
    "integrity_check": "integrity_check(capsule)",
    "expire_sessions": "expire_sessions(capsule, retain) -> expired count",
    "search": "search(capsule, **options) -> (columns, rows)",
    "live_begin": "live_begin(capsule)",
    "live_exec": "live_exec(capsule, sql, params) -> (changes, lastrowid, replayed, returning)",
    "live_savepoint": "live_savepoint(capsule, index)",
    "live_release_savepoint": "live_release_savepoint(capsule, index)",
    "live_rollback_to_savepoint": "live_rollback_to_savepoint(capsule, index)",
    "live_commit": "live_commit(capsule) -> changes",
    "live_rollback": "live_rollback(capsule)",
    "live_active": "live_active(capsule) -> bool",
    "statement_parameter_name": "statement_parameter_name(capsule, sql, index) -> str",
}


@pytest.mark.parametrize("name", sorted(DOCSTRINGS))
def test_docstrings(name):
    assert getattr(qv, name).__doc__ == DOCSTRINGS[name]


def test_keywords_only_for_search(conn):
    with pytest.raises(TypeError):
        qv.query(capsule=conn, sql="select 1", params=())
    with pytest.raises(TypeError):
        qv.search(conn, no_such_option=1)
