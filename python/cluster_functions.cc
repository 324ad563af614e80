// Hosted cluster members: open, close, state and one call.
#include <cstring>

#include "client/hosted/qavelbase_cluster.h"
#include "python/capsules.h"
#include "python/errors.h"
#include "python/functions.h"
#include "python/results.h"

namespace qv::py {
namespace {

constexpr size_t kStateBufferSize = 129;  // a failure name of 128 bytes and its NUL

// The member array; the addresses borrow the members' strings.
struct MemberList {
    // Allocated by convert_members and freed by the destructor, so every early return there leaks
    // nothing.
    CClusterMember* members = nullptr;
    uint64_t count = 0;
    MemberList() = default;
    // Copying is deleted so that the array is freed exactly once.
    MemberList(const MemberList&) = delete;
    MemberList& operator=(const MemberList&) = delete;
    ~MemberList() { PyMem_Free(members); }
};

// Returns 0, or -1 with an error pending; count stays 0 until every item has parsed.
int convert_members(PyObject* members, MemberList& out) {
    if (!PyTuple_Check(members)) {
        raise_report(argument_error("members must be a tuple of (id, address, role)"));
        return -1;
    }
    const Py_ssize_t count = PyTuple_Size(members);
    out.members = static_cast<CClusterMember*>(
        PyMem_Calloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(CClusterMember)));
    if (out.members == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        // A borrowed reference; i is always within the tuple's size.
        PyObject* item = PyTuple_GetItem(members, i);
        if (!PyTuple_Check(item)) {
            PyErr_SetString(PyExc_TypeError, "cluster_open() members must be tuples of (id, address, role)");
            return -1;
        }
        unsigned int id = 0;
        const char* address = nullptr;
        int role = 0;
        // The address points into the item's string, which the members tuple keeps alive for the
        // whole open.
        if (!PyArg_ParseTuple(item, "Isi:cluster_open", &id, &address, &role)) return -1;
        out.members[i] = CClusterMember{id, address, role};
    }
    out.count = static_cast<uint64_t>(count);
    return 0;
}

// Called by call_shared before the lock is released, so the member's message is copied while the
// handle is still alive; the category comes from status_category.
ErrorReport cluster_call_error(uint32_t status, ClusterHandle* handle) {
    return cluster_call_failure(status, qavelbase_cluster_errmsg(handle));
}

}  // namespace

PyObject* cluster_open(PyObject*, PyObject* args) {
    const char* directory = nullptr;
    unsigned int node_id = 0;
    PyObject* members = nullptr;
    const char* cluster_id = nullptr;
    const char* auth_file = nullptr;
    const char* tls_cert = nullptr;
    const char* tls_key = nullptr;
    const char* tls_ca = nullptr;
    unsigned long long startup_timeout_ms = 0;
    int allow_psk = 0;
    // The directory is required; the cluster id, the auth file and the TLS paths accept None and
    // become null; allow_psk takes any truthy value.
    if (!PyArg_ParseTuple(args, "sIOzzzzzKp:cluster_open", &directory, &node_id, &members, &cluster_id, &auth_file,
                          &tls_cert, &tls_key, &tls_ca, &startup_timeout_ms, &allow_psk))
        return nullptr;
    MemberList list;
    if (convert_members(members, list) != 0) return nullptr;
    CClusterOptions options{};
    // Records the size of the options struct in the struct itself.
    options.size = sizeof(CClusterOptions);
    options.directory = directory;
    options.node_id = node_id;
    options.members = list.members;
    options.member_count = list.count;
    options.cluster_id = cluster_id;
    options.auth_file = auth_file;
    options.tls_cert = tls_cert;
    options.tls_key = tls_key;
    options.tls_ca = tls_ca;
    options.startup_timeout_ms = startup_timeout_ms;
    options.allow_psk = allow_psk != 0 ? 1 : 0;

    ClusterHandle* handle = nullptr;
    StatusCode status;
    // The member starts without the interpreter lock, so other Python threads run meanwhile.
    Py_BEGIN_ALLOW_THREADS
    status = qavelbase_cluster_open(&options, &handle);
    Py_END_ALLOW_THREADS
    if (handle == nullptr) {
        raise_report(cluster_open_failure(status == StatusCode::Ok ? 4 : static_cast<uint32_t>(status)));
        return nullptr;
    }
    // On a wrapping failure the new member is closed and null is returned.
    return new_handle_capsule(handle, CapsuleKind::Cluster);
}

PyObject* cluster_close(PyObject*, PyObject* args) {
    PyObject* capsule = nullptr;
    if (!PyArg_ParseTuple(args, "O:cluster_close", &capsule)) return nullptr;
    return close_handle_capsule(capsule, CapsuleKind::Cluster);
}

// With the interpreter lock held throughout: a close takes the handle out
// under it, so the handle read here stays alive while the state is read.
PyObject* cluster_state(PyObject*, PyObject* args) {
    PyObject* capsule = nullptr;
    if (!PyArg_ParseTuple(args, "O:cluster_state", &capsule)) return nullptr;
    HandleHolder* holder = handle_holder(capsule, CapsuleKind::Cluster);
    if (holder == nullptr) return nullptr;
    auto* handle = static_cast<ClusterHandle*>(holder->handle.load());
    // A stopped member reports state 2 with an empty failure name instead of raising.
    if (handle == nullptr) return Py_BuildValue("(is)", 2, "");
    char failure[kStateBufferSize];
    failure[0] = '\0';
    // The buffer size is passed along, so at most 129 bytes are written, NUL included.
    uint32_t state = qavelbase_cluster_state(handle, failure, sizeof(failure));
    return Py_BuildValue("(Is)", state, failure);
}

PyObject* cluster_call(PyObject*, PyObject* args) {
    PyObject* capsule = nullptr;
    const char* request = nullptr;
    int leader = 0;
    if (!PyArg_ParseTuple(args, "Osp:cluster_call", &capsule, &request, &leader)) return nullptr;
    // call_shared checks the handle again under the shared lock, since a close may land between
    // this check and the call.
    HandleHolder* holder = shared_handle_for_call(capsule, CapsuleKind::Cluster);
    if (holder == nullptr) return nullptr;
    char* answer = nullptr;
    CallOutcome outcome = call_shared<ClusterHandle>(
        *holder, CapsuleKind::Cluster,
        [&](ClusterHandle* h) { return qavelbase_cluster_call(h, request, leader != 0, &answer); }, cluster_call_error);
    if (outcome.status != 0) {
        // Any answer text the failed call left behind is released before raising.
        qavelbase_string_free(answer);
        return raise_failure(outcome);
    }
    return library_text_to_python(answer);
}

}  // namespace qv::py
