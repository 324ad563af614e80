"""The main job: a short tour of a local qvbase database.

Usage: quickstart.py [DATA_DIRECTORY]

Without an argument the example runs in a fresh temporary directory that is
removed afterwards. A directory given as argument is opened (created when it
does not exist) and kept, so a second run shows the data of the first.
"""
import os
import struct
import sys
import tempfile

import qvbase._qvbase as qv

DIMENSIONS = 8

DOCUMENTS = [
    (1, "Replicated logs keep every member's copy of the data identical.",
     [0.9, 0.1, 0.0, 0.0, 0.2, 0.0, 0.1, 0.0]),
    (2, "A vector index finds the nearest neighbours of an embedding.",
     [0.0, 0.8, 0.3, 0.0, 0.0, 0.1, 0.0, 0.2]),
    (3, "Full-text search ranks documents by how well their words match.",
     [0.1, 0.2, 0.9, 0.1, 0.0, 0.0, 0.0, 0.1]),
    (4, "Hybrid search fuses a text ranking with a vector ranking.",
     [0.1, 0.6, 0.7, 0.0, 0.0, 0.1, 0.0, 0.1]),
    (5, "Snapshots and backups copy a consistent image of the database.",
     [0.3, 0.0, 0.0, 0.9, 0.1, 0.0, 0.2, 0.0]),
]

SCHEMA = """
create table if not exists documents(id integer primary key, title text not null);
create virtual table if not exists documents_text using fts5(body);
create virtual table if not exists documents_vec using vec0(
    item_id integer primary key,
    embedding float[8],
    embedding_coarse bit[8]);
"""


def vector(values):
    """A float32 vector as the vec0 table stores it."""
    return struct.pack(f"<{DIMENSIONS}f", *values)


def tour(path):
    print(f"qvbase {qv.version()}: data directory {path}")
    conn = qv.open(path)
    try:
        qv.exec_script(conn, SCHEMA)
        print("created tables: documents, documents_text (FTS5), documents_vec (vec0)")

        # One document per replicated write.
        doc_id, body, embedding = DOCUMENTS[0]
        changes, rowid, _, _ = qv.exec(conn, "insert or replace into documents(id, title) values (?, ?)",
                                       (doc_id, body.split(".")[0]))
        print(f"wrote document {rowid} ({changes} row)")

        # The rest as one atomic batch: all of it is committed, or none.
        tx = qv.begin(conn)
        statements = [("insert or replace into documents(id, title) values (?, ?)",
                       (doc_id, body.split(".")[0])) for doc_id, body, _ in DOCUMENTS[1:]]
        for doc_id, body, embedding in DOCUMENTS:
            statements += [
                ("delete from documents_text where rowid = ?", (doc_id,)),
                ("insert into documents_text(rowid, body) values (?, ?)", (doc_id, body)),
                ("delete from documents_vec where item_id = ?", (doc_id,)),
                ("insert into documents_vec(item_id, embedding, embedding_coarse) "
                 "values (?, ?, vec_quantize_binary(?))", (doc_id, vector(embedding), vector(embedding))),
            ]
        try:
            for sql, params in statements:
                qv.tx_exec(tx, sql, params)
            qv.tx_commit(tx)
        finally:
            qv.tx_close(tx)
        print(f"committed one atomic batch of {len(statements)} statements "
              f"(documents, their text and their vectors)")

        columns, rows = qv.query(conn, "select count(*) from documents", ())
        print(f"documents stored: {rows[0][0]}")

        query_vector = vector([0.1, 0.7, 0.6, 0.0, 0.0, 0.1, 0.0, 0.1])
        columns, rows = qv.search(conn, fts_table="documents_text", vec_table="documents_vec",
                                  text="search", embedding=query_vector, k=3, fusion=0,
                                  metadata_table="documents", metadata_columns=("title",))
        print("hybrid search for 'search' near the query vector (rrf):")
        print("  " + " | ".join(columns))
        for item_id, score, title in rows:
            print(f"  {item_id} | {score:.4f} | {title}")

        qv.snapshot(conn)
        print("took a snapshot")
        qv.integrity_check(conn)
        print("integrity check passed")
    finally:
        qv.close(conn)
    print("closed")


def main(argv):
    if len(argv) > 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    if len(argv) == 2:
        tour(os.path.abspath(argv[1]))
        return 0
    with tempfile.TemporaryDirectory(prefix="qvbase-quickstart-") as scratch:
        tour(os.path.join(scratch, "data"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
