"""One connection shared by threads: calls take turns, the interpreter lock is
released while the engine works, and a close racing other calls never frees
what a call still uses."""
import random
import threading

import pytest

import qvbase._qvbase as qv

CLOSED = "connection handle is closed"


def run_threads(targets):
    """Runs the callables on threads of their own and re-raises the first
    exception any of them raised."""
    errors = []

    def wrap(target):
        def run():
            try:
                target()
            except BaseException as e:  # noqa: B036 - handed to the main thread
                errors.append(e)
        return run
    threads = [threading.Thread(target=wrap(t)) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def test_eight_writers_on_one_connection_lose_no_row(conn):
    qv.exec_script(conn, "create table t(writer integer, n integer, primary key (writer, n))")
    per_writer = 40

    def writer(w):
        def run():
            for n in range(per_writer):
                if n % 4 == 3:
                    tx = qv.begin(conn)
                    qv.tx_exec(tx, "insert into t values (?, ?)", (w, n))
                    assert qv.tx_commit(tx) == 1
                    qv.tx_close(tx)
                else:
                    changes, rowid, replayed, _ = qv.exec(conn, "insert into t values (?, ?)", (w, n))
                    assert (changes, replayed) == (1, False) and rowid is not None
                qv.query(conn, "select count(*) from t where writer = ?", (w,))
        return run
    run_threads([writer(w) for w in range(8)])
    _, rows = qv.query(conn, "select writer, count(*), sum(n) from t group by writer order by writer", ())
    total = sum(range(per_writer))
    assert rows == tuple((w, per_writer, total) for w in range(8))
    assert qv.integrity_check(conn) is None


def test_interpreter_runs_python_during_a_long_query(conn):
    counter = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counter[0] += 1
    counting = threading.Thread(target=count)
    counting.start()
    try:
        before = counter[0]
        _, rows = qv.query(conn, "with recursive c(x) as (select 1 union all select x + 1 from c "
                                 "where x < 3000000) select count(*) from c", ())
        during = counter[0] - before
    finally:
        stop.set()
        counting.join()
    assert rows == ((3000000,),)
    # Had the call kept the interpreter lock, the counter could not have
    # moved between the two reads.
    assert during > 0


def commit_own_batch(conn, rng):
    """A batch of its own, begun, filled and committed while the connection
    may be closing: its commit checks the connection under the lock."""
    tx = qv.begin(conn)
    try:
        qv.tx_exec(tx, "insert into t values (?)", (rng.random(),))
        assert qv.tx_commit(tx) == 1
    finally:
        qv.tx_close(tx)


def exercise(conn, tx, rng):
    """Calls on a connection (and a transaction begun on it) until the
    connection is found closed. Returns how many calls completed."""
    calls = [
        lambda: commit_own_batch(conn, rng),
        lambda: qv.exec(conn, "insert into t values (?)", (rng.random(),)),
        lambda: qv.query(conn, "select count(*) from t where x > ?", (0.5,)),
        lambda: qv.describe(conn, "select x from t"),
        lambda: qv.live_active(conn),
        lambda: qv.statement_parameter_name(conn, "select :p", 1),
        lambda: qv.tx_exec(tx, "insert into t values (?)", (rng.random(),)),
    ]
    done = 0
    while True:
        try:
            rng.choice(calls)()
            done += 1
        except qv._QvError as e:
            if e.message == CLOSED:
                return done
            # The closer may have closed the transaction first, and a batch
            # holds at most 1,024 statements.
            if e.message not in ("transaction handle is closed", "TooManyStatements"):
                raise


@pytest.mark.parametrize("round_", range(25))
def test_close_racing_calls_never_crashes(tmp_path, round_):
    rng = random.Random(round_)
    conn = qv.open(str(tmp_path / "data"))
    qv.exec_script(conn, "create table t(x)")
    tx = qv.begin(conn)
    started = threading.Barrier(5)

    def caller(seed):
        def run():
            started.wait()
            exercise(conn, tx, random.Random(seed))
        return run

    def closer():
        started.wait()
        for _ in range(rng.randrange(50)):
            qv.live_active(conn)  # let the callers get going first
        if rng.random() < 0.5:
            qv.tx_close(tx)
        qv.close(conn)
        qv.close(conn)
    run_threads([caller(round_ * 10 + i) for i in range(4)] + [closer])
    qv.tx_close(tx)
    # The directory was released: it opens again and holds what was written.
    again = qv.open(str(tmp_path / "data"))
    try:
        assert qv.integrity_check(again) is None
    finally:
        qv.close(again)


def test_tx_close_racing_tx_exec(conn):
    qv.exec_script(conn, "create table t(x)")
    for round_ in range(20):
        tx = qv.begin(conn)
        seen = []

        def queue():
            while True:
                try:
                    qv.tx_exec(tx, "insert into t values (?)", (round_,))
                except qv._QvError as e:
                    if e.message == "TooManyStatements":  # the batch is full: keep trying
                        continue
                    seen.append(e.message)
                    return

        def close():
            for _ in range(round_ * 5):
                qv.live_active(conn)
            qv.tx_close(tx)
        run_threads([queue, close])
        assert seen == ["transaction handle is closed"]
