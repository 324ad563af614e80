// Opening and closing a local connection: a standalone group of one voter.
#include <new>

#include "engine/api/native_handle.h"
#include "engine/api/qavelbase.h"
#include "engine/engine.h"

extern "C" {

// Every failure leaves *out null; a failed engine_open deletes the half-built handle first. The
// engine runs as node 1, a DataVoter, under the standalone storage ceiling, with all file I/O
// through the POSIX filesystem stored in the handle.
qv::StatusCode qavelbase_open(const char* path, qv::NativeHandle** out) {
    if (path == nullptr || out == nullptr) return qv::StatusCode::Misuse;
    *out = nullptr;
    auto* handle = new (std::nothrow) qv::NativeHandle();
    if (handle == nullptr) return qv::StatusCode::Failure;
    handle->fs = &qv::platform::posix_fs();
    qv::EngineOptions options;
    options.directory = path;
    options.storage_ceiling = qv::kStandaloneStorageCeiling;
    options.node_id = 1;
    options.role = qv::NodeRole::DataVoter;
    auto engine = qv::engine_open(*handle->fs, options);
    if (!engine) {
        delete handle;
        return qv::StatusCode::Failure;
    }
    handle->object = engine->release();
    *out = handle;
    return qv::StatusCode::Ok;
}

// Rebuilds the unique_ptr around the engine released at open, so engine_close owns it. A null
// handle does nothing.
void qavelbase_close(qv::NativeHandle* handle) {
    if (handle == nullptr) return;
    qv::engine_close(std::unique_ptr<qv::Engine>(static_cast<qv::Engine*>(handle->object)));
    delete handle;
}

}  // extern "C"
