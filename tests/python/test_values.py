"""Parameters in, cells out: every value kind survives the trip through a
query and through a stored row."""
import array

import pytest

import qvbase._qvbase as qv
from native_errors import raises_native


class Text(str):
    pass


class Blob(bytes):
    pass


class Buffer(bytearray):
    pass


EVERY_BYTE = bytes(range(256))

# (parameter, value read back, SQLite's type of it)
ROUND_TRIPS = [
    (None, None, "null"),
    (True, 1, "integer"),
    (False, 0, "integer"),
    (2**63 - 1, 2**63 - 1, "integer"),
    (-(2**63 - 1), -(2**63 - 1), "integer"),
    (-(2**63), -(2**63), "integer"),
    (0, 0, "integer"),
    (1.5, 1.5, "real"),
    (-0.0, -0.0, "real"),
    (1e308, 1e308, "real"),
    ("", "", "text"),
    ("line one\nline 'two'\r\n\"three\"\t\\", "line one\nline 'two'\r\n\"three\"\t\\", "text"),
    ("nul \x00 inside, é, 漢字, 🙂", "nul \x00 inside, é, 漢字, 🙂", "text"),
    ("".join(map(chr, range(256))), "".join(map(chr, range(256))), "text"),
    (Text("a str subclass"), "a str subclass", "text"),
    (b"", b"", "blob"),
    (EVERY_BYTE, EVERY_BYTE, "blob"),
    (bytearray(EVERY_BYTE), EVERY_BYTE, "blob"),
    (Buffer(b"bytearray subclass"), b"bytearray subclass", "blob"),
    (Blob(b"bytes subclass"), b"bytes subclass", "blob"),
    (memoryview(EVERY_BYTE), EVERY_BYTE, "blob"),
    (memoryview(EVERY_BYTE)[10:20], EVERY_BYTE[10:20], "blob"),
    (memoryview(array.array("i", [1, 2])), array.array("i", [1, 2]).tobytes(), "blob"),
]


@pytest.mark.parametrize("param, expected, sql_type", ROUND_TRIPS)
def test_value_round_trips_through_a_query(conn, param, expected, sql_type):
    columns, rows = qv.query(conn, "select ?1 as v, typeof(?1) as t", (param,))
    assert columns == ("v", "t")
    assert rows == ((expected, sql_type),)
    assert type(rows[0][0]) is type(expected)


def test_values_round_trip_through_stored_rows(conn, data_dir):
    qv.exec_script(conn, "create table v(i integer primary key, x)")
    for i, (param, _, sql_type) in enumerate(ROUND_TRIPS, start=1):
        changes, rowid, replayed, returning = qv.exec(
            conn, "insert into v(i, x) values (?, ?) returning typeof(x)", (i, param))
        assert (changes, rowid, replayed) == (1, i, False)
        assert returning == (("typeof(x)",), ((sql_type,),))
    # Read back after reopening: the rows came through the log, not a cache.
    qv.close(conn)
    reopened = qv.open(data_dir)
    try:
        _, rows = qv.query(reopened, "select i, x from v order by i", ())
    finally:
        qv.close(reopened)
    assert [x for _, x in rows] == [expected for _, expected, _ in ROUND_TRIPS]


def test_many_parameters_of_mixed_kinds(conn):
    params = tuple(v for v, _, _ in ROUND_TRIPS) * 3
    sql = "select " + ", ".join("?" for _ in params)
    _, rows = qv.query(conn, sql, params)
    assert rows == (tuple(e for _, e, _ in ROUND_TRIPS) * 3,)


def test_tuple_subclass_is_accepted_as_parameters(conn):
    class Params(tuple):
        pass
    assert qv.query(conn, "select ?", Params((7,)))[1] == ((7,),)


UNSUPPORTED = "unsupported parameter type; supported types are None, bool, int, float, str, bytes, " \
              "bytearray, and contiguous memoryview"


@pytest.mark.parametrize("bad, error, message", [
    ([1], qv._QvError, "parameters must be passed as a tuple"),
    (None, qv._QvError, "parameters must be passed as a tuple"),
    ("ab", qv._QvError, "parameters must be passed as a tuple"),
    ((object(),), qv._QvError, UNSUPPORTED),
    (({},), qv._QvError, UNSUPPORTED),
    ((1, [2]), qv._QvError, UNSUPPORTED),
    ((2**63,), OverflowError, None),
    ((True, 2**63), OverflowError, None),
    ((-(2**63) - 1,), OverflowError, None),
    (("\ud800",), UnicodeEncodeError, None),
    ((memoryview(EVERY_BYTE)[::2],), BufferError, None),
])
@pytest.mark.parametrize("call", ["query", "exec", "live_exec"])
def test_bad_parameters_fail_before_the_native_call(conn, bad, error, message, call):
    qv.exec_script(conn, "create table t(x)")
    if call == "live_exec":
        qv.live_begin(conn)
    with pytest.raises(error) as info:
        if call == "query":
            qv.query(conn, "select ?", bad)
        else:
            getattr(qv, call)(conn, "insert into t values (?)", bad)
    if error is qv._QvError:
        e = info.value
        assert (e.code, e.category, e.message) == (2, 4, message)
    if call == "live_exec":
        # The transaction is untouched and still open.
        assert qv.live_active(conn)
        qv.live_rollback(conn)
    assert qv.query(conn, "select count(*) from t", ())[1] == ((0,),)


def test_bytearray_is_not_resizable_during_the_call_and_free_afterwards(conn):
    b = bytearray(b"abc")
    qv.query(conn, "select ?", (b,))
    b.extend(b"def")  # the view was given back
    assert qv.query(conn, "select ?", (b,))[1] == ((b"abcdef",),)


def test_query_without_rows_keeps_its_columns(conn):
    qv.exec_script(conn, "create table t(a, b)")
    assert qv.query(conn, "select a, b from t", ()) == (("a", "b"), ())


def test_invalid_utf8_text_cell(conn):
    with raises_native(1, 9, "TEXT result is not valid UTF-8"):
        qv.query(conn, "select cast(x'41ff42' as text)", ())
    # A blob with the same bytes is fine.
    assert qv.query(conn, "select x'41ff42'", ())[1] == ((b"A\xffB",),)


def test_exec_outcome_without_rowid_or_returning(conn):
    qv.exec_script(conn, "create table t(x)")
    assert qv.exec(conn, "insert into t values (1), (2)", ()) == (2, 2, False, None)
    # An update does not change the last insert rowid: no rowid to report.
    assert qv.exec(conn, "update t set x = x + 1", ()) == (2, None, False, None)
    assert qv.exec(conn, "delete from t where x = 99 returning x", ()) == (0, None, False, (("x",), ()))
