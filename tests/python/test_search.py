"""Hybrid search through the module: options in, fused rows out."""
import math
import random
import struct

import pytest

import qvbase._qvbase as qv
from native_errors import raises_native

DIMENSIONS = 8
ITEMS = 60
WORDS = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"]


def pack(v):
    return struct.pack(f"<{DIMENSIONS}f", *v)


@pytest.fixture
def corpus(conn):
    """Sixty items: a body of a few words, an 8-element vector, and a title
    for every item whose id is not a multiple of 7."""
    rng = random.Random(20261214)
    qv.exec_script(conn, """
        create virtual table docs using fts5(body);
        create virtual table vecs using vec0(item_id integer primary key, embedding float[8],
                                             embedding_coarse bit[8]);
        create table items(id integer primary key, title text, rank integer);
    """)
    tx = qv.begin(conn)
    vectors = {}
    for i in range(1, ITEMS + 1):
        body = " ".join(rng.choice(WORDS[: 2 + i % 6]) for _ in range(3 + i % 5))
        v = [rng.uniform(-1.0, 1.0) for _ in range(DIMENSIONS)]
        vectors[i] = v
        qv.tx_exec(tx, "insert into docs(rowid, body) values (?, ?)", (i, body))
        qv.tx_exec(tx, "insert into vecs(item_id, embedding, embedding_coarse) "
                       "values (?, ?, vec_quantize_binary(?))", (i, pack(v), pack(v)))
        if i % 7:
            qv.tx_exec(tx, "insert into items(id, title, rank) values (?, ?, ?)", (i, f"item {i}", i * 10))
    qv.tx_commit(tx)
    qv.tx_close(tx)
    return conn, vectors


QUERY_VECTOR = pack([0.5, -0.2, 0.9, 0.1, -0.4, 0.3, 0.0, 0.7])


def text_only(conn, k):
    return qv.search(conn, fts_table="docs", text="gamma", k=k)


def vector_only(conn, k, candidates):
    return qv.search(conn, vec_table="vecs", embedding=QUERY_VECTOR, k=k, candidate_count=candidates)


def fused(contributions, k):
    """The k best (item, score) pairs: scores added per item, ties by id."""
    totals = {}
    for item, score in contributions:
        totals[item] = totals.get(item, 0.0) + score
    return sorted(totals.items(), key=lambda p: (-p[1], p[0]))[:k]


def check_fused(rows, expected):
    assert [r[0] for r in rows] == [item for item, _ in expected]
    for (_, got), (_, want) in zip(rows, expected):
        assert got == pytest.approx(want, rel=1e-9, abs=1e-12)


def dbsf(scores, weight):
    mean = sum(scores) / len(scores)
    sd = math.sqrt(sum((s - mean) ** 2 for s in scores) / (len(scores) - 1)) if len(scores) > 1 else 0.0
    return [weight * ((s - mean) / (6.0 * sd) + 0.5) if sd != 0 else weight * 0.5 for s in scores]


def test_single_retrievers(corpus):
    conn, vectors = corpus
    columns, rows = text_only(conn, 10)
    assert columns == ("item_id", "score")
    assert len(rows) == 10
    assert [s for _, s in rows] == sorted((s for _, s in rows), reverse=True)
    columns, rows = vector_only(conn, 5, 64)
    assert columns == ("item_id", "exact_distance")
    assert len(rows) == 5
    assert [d for _, d in rows] == sorted(d for _, d in rows)
    # With every item as a candidate the re-ranking is exact.
    q = struct.unpack(f"<{DIMENSIONS}f", QUERY_VECTOR)

    def cosine_distance(v):
        v = struct.unpack(f"<{DIMENSIONS}f", pack(v))
        dot = sum(a * b for a, b in zip(q, v))
        return 1.0 - dot / math.sqrt(sum(a * a for a in q) * sum(b * b for b in v))
    nearest = sorted(vectors, key=lambda i: (cosine_distance(vectors[i]), i))[:5]
    assert [i for i, _ in rows] == nearest
    for (i, d) in rows:
        assert d == pytest.approx(cosine_distance(vectors[i]), abs=1e-5)


@pytest.mark.parametrize("fusion", [0, 2, -1])  # anything but 1 is rrf
def test_rrf_fuses_the_two_rankings(corpus, fusion):
    conn, _ = corpus
    k, candidates = 6, 20
    lexical = text_only(conn, candidates)[1]
    semantic = vector_only(conn, k, candidates)[1]
    columns, rows = qv.search(conn, fts_table="docs", vec_table="vecs", text="gamma",
                              embedding=QUERY_VECTOR, k=k, candidate_count=candidates,
                              fusion=fusion, text_weight=1.0, vector_weight=0.75)
    assert columns == ("item_id", "fused_score")
    expected = fused([(item, 1.0 / (60 + r)) for r, (item, _) in enumerate(lexical, 1)] +
                     [(item, 0.75 / (60 + r)) for r, (item, _) in enumerate(semantic, 1)], k)
    check_fused(rows, expected)


def test_dbsf_fuses_the_two_score_distributions(corpus):
    conn, _ = corpus
    k, candidates = 6, 20
    lexical = text_only(conn, candidates)[1]
    semantic = vector_only(conn, k, candidates)[1]
    columns, rows = qv.search(conn, fts_table="docs", vec_table="vecs", text="gamma",
                              embedding=QUERY_VECTOR, k=k, candidate_count=candidates,
                              fusion=1, text_weight=0.5, vector_weight=2.0)
    assert columns == ("item_id", "fused_score")
    lexical_scores = dbsf([s for _, s in lexical], 0.5)
    semantic_scores = dbsf([-d for _, d in semantic], 2.0)
    expected = fused(list(zip([i for i, _ in lexical], lexical_scores)) +
                     list(zip([i for i, _ in semantic], semantic_scores)), k)
    check_fused(rows, expected)


def test_metadata_join(corpus):
    conn, _ = corpus
    _, plain = qv.search(conn, fts_table="docs", vec_table="vecs", text="gamma",
                         embedding=QUERY_VECTOR, k=10)
    # Any sequence of names will do; the order of the names is the order of
    # the columns.
    columns, rows = qv.search(conn, fts_table="docs", vec_table="vecs", text="gamma",
                              embedding=QUERY_VECTOR, k=10, metadata_table="items",
                              metadata_columns=["rank", "title"])
    assert columns == ("item_id", "fused_score", "rank", "title")
    assert [(i, s) for i, s, _, _ in rows] == list(plain)
    for item, _, rank, title in rows:
        assert (rank, title) == ((None, None) if item % 7 == 0 else (item * 10, f"item {item}"))


def test_text_may_be_bytes_and_embedding_any_buffer(corpus):
    conn, _ = corpus
    expected = qv.search(conn, fts_table="docs", vec_table="vecs", text="gamma",
                         embedding=QUERY_VECTOR, k=5)
    assert qv.search(conn, fts_table="docs", vec_table="vecs", text=b"gamma",
                     embedding=bytearray(QUERY_VECTOR), k=5) == expected
    assert qv.search(conn, fts_table="docs", vec_table="vecs", text="gamma",
                     embedding=memoryview(QUERY_VECTOR), k=5, level=7, freshness_ms=5) == expected


@pytest.mark.parametrize("options, message", [
    (dict(fts_table="docs", text="gamma", k=0), "InvalidK"),
    (dict(fts_table="docs", text="gamma", k=4097), "InvalidK"),
    (dict(fts_table="docs", text="gamma", k=-1), "InvalidK"),  # k is taken modulo 2**32
    (dict(fts_table="docs", text="gamma", k=2**32 + 5), None),
    (dict(fts_table="docs", text="gamma", candidate_count=0), "InvalidCandidateCount"),
    (dict(fts_table="docs", text="gamma", text_weight=float("nan")), "InvalidWeight"),
    (dict(fts_table="docs", text="gamma", vector_weight=-1.0), "InvalidWeight"),
    (dict(), "NoRetriever"),
    (dict(fts_table="docs"), "MissingText"),
    (dict(fts_table="docs", text=""), "MissingText"),
    (dict(vec_table="vecs"), "MissingEmbedding"),
    (dict(vec_table="vecs", embedding=b"\0" * 16), "InvalidEmbedding"),
    (dict(fts_table="docs; drop table items", text="gamma"), "InvalidIdentifier"),
    (dict(fts_table="sqlite_master", text="gamma"), "InvalidIdentifier"),
    (dict(fts_table="docs", text="gamma", metadata_table="items"), "InvalidMetadata"),
    (dict(fts_table="docs", text="gamma", metadata_columns=("title",)), "InvalidMetadata"),
    (dict(fts_table="docs", text="gamma", metadata_table="items",
          metadata_columns=("title) from items; --",)), "InvalidMetadata"),
    (dict(fts_table="docs", text="gamma", metadata_columns=()), None),  # empty: no columns
])
def test_search_request_checks(corpus, options, message):
    conn, _ = corpus
    if message is None:
        qv.search(conn, **options)
        return
    with raises_native(2, 10, message):
        qv.search(conn, **options)
    # The refused names reached no SQL.
    assert qv.query(conn, "select count(*) from items", ())[1] == ((52,),)


def test_search_sql_failures(corpus):
    conn, _ = corpus
    with raises_native(1, 9) as info:
        qv.search(conn, fts_table="nosuch", text="gamma")
    assert "nosuch" in info.value.message
    with raises_native(1, 9):
        qv.search(conn, fts_table="docs", text='"unbalanced')


@pytest.mark.parametrize("options, error", [
    (dict(candidate_count=-1), OverflowError),
    (dict(candidate_count=2**32), OverflowError),
    (dict(candidate_count=1.5), TypeError),
    (dict(candidate_count="8"), TypeError),
    (dict(embedding=12), TypeError),
    (dict(embedding="text is not a buffer"), TypeError),
    (dict(metadata_columns=("title", 3)), TypeError),
    (dict(metadata_columns=7), TypeError),
    (dict(metadata_columns=("ti\0tle",)), ValueError),
    (dict(fts_table=b"docs"), TypeError),
    (dict(fts_table="do\0cs"), ValueError),
    (dict(fusion=2**40), OverflowError),
    (dict(nonsense=1), TypeError),
])
def test_search_conversion_errors_are_the_interpreters(corpus, options, error):
    conn, _ = corpus
    with pytest.raises(error):
        qv.search(conn, **{"fts_table": "docs", "text": "gamma", **options})


def test_search_positional_arguments(corpus):
    conn, _ = corpus
    by_keyword = qv.search(conn, fts_table="docs", vec_table="vecs", text="gamma",
                           embedding=QUERY_VECTOR, k=4, fusion=1)
    assert qv.search(conn, "docs", "vecs", "gamma", QUERY_VECTOR, 4, None, 1) == by_keyword
