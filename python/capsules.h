// The capsules that own native handles, their holders and locks, and the one
// way every function reaches a local connection: with the interpreter lock
// released and the connection's own lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "engine/api/qavelbase.h"
#include "python/capsule_lock.h"
#include "python/error_rules.h"

namespace qv::py {

// The connection's handle, or a remote pool's or hosted member's; null once
// the capsule is closed, and never set again.
//
// A local connection takes no locks of its own, so every call that reaches
// it (its functions, its transactions, its close) holds `lock` exclusively.
// Remote pools and hosted members serialise their own calls: theirs hold
// `lock` shared, and only their close holds it exclusively, so a close waits
// for the calls in flight and never frees what one of them uses. Whoever
// takes `lock` has released the interpreter lock first, so no thread waits
// for it while holding the interpreter lock.
struct HandleHolder {
    std::atomic<void*> handle{nullptr};
    CapsuleLock lock;
};

// A batch transaction. It is used under its connection's lock, since the
// batch reports into the connection's handle and commits through its engine.
struct TransactionHolder {
    std::atomic<TxBatch*> batch{nullptr};
    HandleHolder* connection;      // owned by connection_capsule
    PyObject* connection_capsule;  // strong reference, released by the destructor
};

// The holder inside a capsule of that kind; null with the interpreter's own
// error pending for anything else.
HandleHolder* handle_holder(PyObject* capsule, CapsuleKind kind);
TransactionHolder* transaction_holder(PyObject* capsule);

// Wraps a freshly opened handle in a capsule of its kind. When that fails the
// handle is closed (with the interpreter lock held) and null is returned.
PyObject* new_handle_capsule(void* handle, CapsuleKind kind);
// Wraps a batch begun on `connection_capsule`, keeping that capsule alive.
PyObject* new_transaction_capsule(TxBatch* batch, PyObject* connection_capsule);

// close, remote_close, cluster_close: idempotent; waits for calls in flight.
PyObject* close_handle_capsule(PyObject* capsule, CapsuleKind kind);
// tx_close: idempotent; works after the connection was closed.
PyObject* close_transaction_capsule(PyObject* capsule);

// The outcome of one native call. On failure `error` is what to raise: the
// handle's message and category, copied before its lock was given back, or
// the closed-handle error when a close won the race for the lock.
struct CallOutcome {
    uint32_t status = 0;
    ErrorReport error{};
};

// Leaves the outcome's error pending; always null.
PyObject* raise_failure(const CallOutcome& outcome);

// Runs `call(handle)` on the open connection of `holder`, once, with the
// interpreter lock released. The handle is checked again under the lock: a
// close may have taken it since the caller's own check.
template <typename Call>
CallOutcome call_connection(HandleHolder& holder, Call&& call) {
    CallOutcome outcome;
    Py_BEGIN_ALLOW_THREADS {
        std::unique_lock guard(holder.lock);
        auto* handle = static_cast<NativeHandle*>(holder.handle.load());
        if (handle == nullptr) {
            outcome.status = 2;
            outcome.error = closed_capsule(CapsuleKind::Connection);
        } else {
            outcome.status = static_cast<uint32_t>(std::forward<Call>(call)(handle));
            if (outcome.status != 0) outcome.error = connection_failure(outcome.status, handle);
        }
    }
    Py_END_ALLOW_THREADS
    return outcome;
}

// Runs `call(batch)` under the lock of the batch's connection, once, with the
// interpreter lock released, provided both the transaction and its
// connection are still open then. Failures are read from the connection.
template <typename Call>
CallOutcome call_transaction(TransactionHolder& tx, Call&& call) {
    CallOutcome outcome;
    Py_BEGIN_ALLOW_THREADS {
        std::unique_lock guard(tx.connection->lock);
        TxBatch* batch = tx.batch.load();
        auto* handle = static_cast<NativeHandle*>(tx.connection->handle.load());
        if (batch == nullptr || handle == nullptr) {
            outcome.status = 2;
            outcome.error = closed_capsule(batch == nullptr ? CapsuleKind::Transaction
                                                            : CapsuleKind::Connection);
        } else {
            outcome.status = static_cast<uint32_t>(std::forward<Call>(call)(batch));
            if (outcome.status != 0) outcome.error = connection_failure(outcome.status, handle);
        }
    }
    Py_END_ALLOW_THREADS
    return outcome;
}

// The open connection behind `capsule`, checked before any conversion: null
// with the capsule error or "connection handle is closed" pending.
HandleHolder* connection_for_call(PyObject* capsule);

// The same for a remote pool's or hosted member's capsule.
HandleHolder* shared_handle_for_call(PyObject* capsule, CapsuleKind kind);

// Runs `call(handle)` once on the open remote pool or hosted member of
// `holder`, with the interpreter lock released and `lock` held shared. The
// handle is checked again under the lock, since a close may have taken it
// since the caller's own check; `failure(status, handle)` reads the error
// from the handle before the lock is given back.
template <typename Handle, typename Call, typename Failure>
CallOutcome call_shared(HandleHolder& holder, CapsuleKind kind, Call&& call, Failure&& failure) {
    CallOutcome outcome;
    Py_BEGIN_ALLOW_THREADS {
        std::shared_lock guard(holder.lock);
        auto* handle = static_cast<Handle*>(holder.handle.load());
        if (handle == nullptr) {
            outcome.error = closed_capsule(kind);
            outcome.status = outcome.error.code;
        } else {
            outcome.status = static_cast<uint32_t>(std::forward<Call>(call)(handle));
            if (outcome.status != 0) outcome.error = std::forward<Failure>(failure)(outcome.status, handle);
        }
    }
    Py_END_ALLOW_THREADS
    return outcome;
}

}  // namespace qv::py
