/*
 * Ties native connection, remote, cluster and transaction handles to Python capsules. Each capsule
 * owns a holder in interpreter memory whose handle sits in an atomic, so explicit closes and
 * capsule destructors swap it for null and only the one that gets a non-null value closes it.
 * Explicit closes release the interpreter lock and take the holder's lock exclusively, waiting for
 * calls in flight, while the lookup helpers raise once the handle is gone. A transaction capsule
 * keeps a strong reference to its connection capsule and closes its batch under that connection's
 * lock.
 */
#include "python/capsules.h"

#include <new>

#include "client/hosted/qavelbase_cluster.h"
#include "client/remote/qavelbase_remote.h"
#include "python/errors.h"

namespace qv::py {
namespace {

constexpr const char* kConnectionName = "qvbase.connection";
constexpr const char* kTransactionName = "qvbase.transaction";
constexpr const char* kRemoteName = "qvbase.remote";
constexpr const char* kClusterName = "qvbase.cluster";

// Each kind has its own name, so PyCapsule_GetPointer on a capsule of another kind fails and
// raises instead of returning a holder of the wrong type.
const char* capsule_name(CapsuleKind kind) {
    switch (kind) {
        case CapsuleKind::Connection: return kConnectionName;
        case CapsuleKind::Transaction: return kTransactionName;
        case CapsuleKind::Remote: return kRemoteName;
        case CapsuleKind::Cluster: break;
    }
    return kClusterName;
}

// Transactions have a holder of their own and never reach here.
void close_native(void* handle, CapsuleKind kind) {
    switch (kind) {
        case CapsuleKind::Connection: qavelbase_close(static_cast<NativeHandle*>(handle)); return;
        case CapsuleKind::Remote: qavelbase_remote_close(static_cast<NativeHandle*>(handle)); return;
        case CapsuleKind::Cluster: qavelbase_cluster_close(static_cast<ClusterHandle*>(handle)); return;
        case CapsuleKind::Transaction: return;
    }
}

// Holders live in the interpreter's memory, so they are built in place.
template <typename Holder>
Holder* new_holder() {
    void* memory = PyMem_Malloc(sizeof(Holder));
    if (memory == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    // Placement new builds the holder, with its atomics and lock, in PyMem memory, so it must be
    // released through free_holder, which runs the destructor before PyMem_Free.
    return new (memory) Holder();
}

template <typename Holder>
void free_holder(Holder* holder) {
    holder->~Holder();
    PyMem_Free(holder);
}

// Destructors run when no call holds the capsule any more, so they need no
// lock; they never raise.
void destroy_handle_capsule(PyObject* capsule, CapsuleKind kind) {
    auto* holder = static_cast<HandleHolder*>(PyCapsule_GetPointer(capsule, capsule_name(kind)));
    if (holder == nullptr) {
        // A name mismatch sets a Python error, which is cleared because a destructor must not
        // leave one set.
        PyErr_Clear();
        return;
    }
    // After an explicit close the handle is already null, so the native close runs at most once
    // per handle.
    if (void* handle = holder->handle.exchange(nullptr)) close_native(handle, kind);
    free_holder(holder);
}

void destroy_connection(PyObject* capsule) { destroy_handle_capsule(capsule, CapsuleKind::Connection); }
void destroy_remote(PyObject* capsule) { destroy_handle_capsule(capsule, CapsuleKind::Remote); }
// Stops the member and joins its thread, with the interpreter lock held.
void destroy_cluster(PyObject* capsule) { destroy_handle_capsule(capsule, CapsuleKind::Cluster); }

PyCapsule_Destructor destructor_of(CapsuleKind kind) {
    switch (kind) {
        case CapsuleKind::Connection: return destroy_connection;
        case CapsuleKind::Remote: return destroy_remote;
        case CapsuleKind::Cluster: return destroy_cluster;
        case CapsuleKind::Transaction: break;
    }
    // Transactions get no destructor from here; new_transaction_capsule passes destroy_transaction
    // itself.
    return nullptr;
}

void destroy_transaction(PyObject* capsule) {
    auto* holder = static_cast<TransactionHolder*>(PyCapsule_GetPointer(capsule, kTransactionName));
    if (holder == nullptr) {
        PyErr_Clear();
        return;
    }
    // The batch first: dropping the reference may close the connection.
    qavelbase_tx_close(holder->batch.exchange(nullptr));
    // The connection capsule is read before the holder is freed and released last, since dropping
    // it may run the connection's destructor.
    PyObject* connection = holder->connection_capsule;
    free_holder(holder);
    Py_DECREF(connection);
}

}  // namespace

HandleHolder* handle_holder(PyObject* capsule, CapsuleKind kind) {
    return static_cast<HandleHolder*>(PyCapsule_GetPointer(capsule, capsule_name(kind)));
}

TransactionHolder* transaction_holder(PyObject* capsule) {
    return static_cast<TransactionHolder*>(PyCapsule_GetPointer(capsule, kTransactionName));
}

PyObject* new_handle_capsule(void* handle, CapsuleKind kind) {
    auto* holder = new_holder<HandleHolder>();
    if (holder == nullptr) {
        // On failure the handle is closed here, so a caller getting null has nothing left to clean
        // up.
        close_native(handle, kind);
        return nullptr;
    }
    holder->handle.store(handle);
    PyObject* capsule = PyCapsule_New(holder, capsule_name(kind), destructor_of(kind));
    if (capsule == nullptr) {
        close_native(handle, kind);
        free_holder(holder);
    }
    return capsule;
}

PyObject* new_transaction_capsule(TxBatch* batch, PyObject* connection_capsule) {
    HandleHolder* connection = handle_holder(connection_capsule, CapsuleKind::Connection);
    // A capsule that is not a connection leaves a Python error set and closes the batch; otherwise
    // the holder keeps both the connection's HandleHolder and a strong reference to its capsule,
    // so that pointer stays valid while the transaction lives.
    auto* holder = connection != nullptr ? new_holder<TransactionHolder>() : nullptr;
    if (holder == nullptr) {
        qavelbase_tx_close(batch);
        return nullptr;
    }
    holder->batch.store(batch);
    holder->connection = connection;
    holder->connection_capsule = Py_NewRef(connection_capsule);
    PyObject* capsule = PyCapsule_New(holder, kTransactionName, destroy_transaction);
    if (capsule == nullptr) {
        // Undoes the steps above in reverse: batch closed, connection reference dropped, holder
        // freed.
        qavelbase_tx_close(holder->batch.exchange(nullptr));
        Py_DECREF(holder->connection_capsule);
        free_holder(holder);
    }
    return capsule;
}

PyObject* close_handle_capsule(PyObject* capsule, CapsuleKind kind) {
    HandleHolder* holder = handle_holder(capsule, kind);
    if (holder == nullptr) return nullptr;
    // Taken out first, so calls that start from now on find the capsule
    // closed; the close itself waits for the calls already in flight.
    if (void* handle = holder->handle.exchange(nullptr)) {
        // The interpreter lock is released while waiting for the exclusive lock, so other Python
        // threads, including calls still inside this capsule, keep running until they release it.
        Py_BEGIN_ALLOW_THREADS {
            std::unique_lock guard(holder->lock);
            close_native(handle, kind);
        }
        Py_END_ALLOW_THREADS
    }
    Py_RETURN_NONE;
}

PyObject* close_transaction_capsule(PyObject* capsule) {
    TransactionHolder* holder = transaction_holder(capsule);
    if (holder == nullptr) return nullptr;
    // The batch may be in use by a call on another thread, which holds the
    // connection's lock for as long as it does.
    if (TxBatch* batch = holder->batch.exchange(nullptr)) {
        HandleHolder* connection = holder->connection;
        Py_BEGIN_ALLOW_THREADS {
            std::unique_lock guard(connection->lock);
            qavelbase_tx_close(batch);
        }
        Py_END_ALLOW_THREADS
    }
    Py_RETURN_NONE;
}

PyObject* raise_failure(const CallOutcome& outcome) {
    raise_report(outcome.error);
    return nullptr;
}

HandleHolder* connection_for_call(PyObject* capsule) {
    HandleHolder* holder = handle_holder(capsule, CapsuleKind::Connection);
    if (holder == nullptr) return nullptr;
    // A handle taken by a close raises the closed-capsule error for this kind instead of returning
    // a holder.
    if (holder->handle.load() == nullptr) {
        raise_report(closed_capsule(CapsuleKind::Connection));
        return nullptr;
    }
    return holder;
}

// The same check as connection_for_call, for any handle kind given.
HandleHolder* shared_handle_for_call(PyObject* capsule, CapsuleKind kind) {
    HandleHolder* holder = handle_holder(capsule, kind);
    if (holder == nullptr) return nullptr;
    if (holder->handle.load() == nullptr) {
        raise_report(closed_capsule(kind));
        return nullptr;
    }
    return holder;
}

}  // namespace qv::py
