// Batch transactions: statements queued in memory and committed as one write
// on the connection they were begun on.
#include "python/capsules.h"
#include "python/errors.h"
#include "python/functions.h"
#include "python/params.h"

namespace qv::py {
namespace {

// The transaction behind `capsule`, checked before any conversion: a closed
// transaction first, then a closed connection.
TransactionHolder* transaction_for_call(PyObject* capsule) {
    // The order of the checks decides the error: a closed transaction on a closed connection
    // reports the transaction.
    TransactionHolder* tx = transaction_holder(capsule);
    if (tx == nullptr) return nullptr;
    // The batch and the connection handle are read through atomic loads, and each null one raises
    // a closed-capsule error.
    if (tx->batch.load() == nullptr) {
        raise_report(closed_capsule(CapsuleKind::Transaction));
        return nullptr;
    }
    if (tx->connection->handle.load() == nullptr) {
        raise_report(closed_capsule(CapsuleKind::Connection));
        return nullptr;
    }
    return tx;
}

}  // namespace

PyObject* begin(PyObject*, PyObject* args) {
    PyObject* capsule = nullptr;
    if (!PyArg_ParseTuple(args, "O:begin", &capsule)) return nullptr;
    HandleHolder* holder = connection_for_call(capsule);
    if (holder == nullptr) return nullptr;
    TxBatch* batch = nullptr;
    CallOutcome outcome =
        call_connection(*holder, [&](NativeHandle* h) { return qavelbase_begin(h, &batch); });
    if (outcome.status != 0) return raise_failure(outcome);
    // The capsule is made only after the native begin succeeded, from both the batch and the
    // connection capsule.
    return new_transaction_capsule(batch, capsule);
}

PyObject* tx_exec(PyObject*, PyObject* args) {
    PyObject* capsule = nullptr;
    const char* sql = nullptr;
    PyObject* params = nullptr;
    // 's' refuses embedded NUL in sql; params may be any object and is checked by convert_params.
    if (!PyArg_ParseTuple(args, "OsO:tx_exec", &capsule, &sql, &params)) return nullptr;
    TransactionHolder* tx = transaction_for_call(capsule);
    if (tx == nullptr) return nullptr;
    CallOutcome outcome;
    {
        ConvertedParams converted;
        // A conversion failure returns before anything is queued in the batch.
        if (convert_params(params, converted) != 0) return nullptr;
        outcome = call_transaction(*tx, [&](TxBatch* batch) {
            return qavelbase_tx_exec(batch, sql, converted.values, converted.count);
        });
    }
    if (outcome.status != 0) return raise_failure(outcome);
    Py_RETURN_NONE;
}

PyObject* tx_commit(PyObject*, PyObject* args) {
    PyObject* capsule = nullptr;
    if (!PyArg_ParseTuple(args, "O:tx_commit", &capsule)) return nullptr;
    TransactionHolder* tx = transaction_for_call(capsule);
    if (tx == nullptr) return nullptr;
    int64_t changes = 0;
    CallOutcome outcome =
        call_transaction(*tx, [&](TxBatch* batch) { return qavelbase_tx_commit(batch, &changes); });
    if (outcome.status != 0) return raise_failure(outcome);
    // The change count the commit reported, as a Python int.
    return PyLong_FromLongLong(changes);
}

PyObject* tx_close(PyObject*, PyObject* args) {
    PyObject* capsule = nullptr;
    if (!PyArg_ParseTuple(args, "O:tx_close", &capsule)) return nullptr;
    // Closing bypasses transaction_for_call, so its closed-transaction and closed-connection
    // checks do not apply here.
    return close_transaction_capsule(capsule);
}

}  // namespace qv::py
