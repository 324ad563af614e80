/*
 * Removes a leftover pending-operation record whose expected configuration is older than the
 * decided registry's. The record is read first and deleted only when stale.
 */
#include "node/membership/pending_operation_resume.h"

#include "engine/store/data_dir.h"
#include "engine/store/durable_file.h"
#include "engine/store/pending_operation.h"

namespace qv {

bool pending_operation_stale(const Engine& engine, const PendingOperation& pending) {
    // The test is strictly older, so a record for the decided configuration itself is kept.
    // Without a registry nothing is stale.
    return engine.registry && pending.args.expected_configuration_id < engine.registry->configuration_id;
}

Status drop_stale_pending_operation(Engine& engine) {
    platform::Fs& fs = engine.data_dir.fs();
    const platform::Dir root = engine.data_dir.root();
    QV_ASSIGN_OR_RETURN(std::optional<PendingOperation> pending, read_pending_operation(fs, root));
    // No record, or a current one, leaves the file as it is.
    if (!pending || !pending_operation_stale(engine, *pending)) return ok();
    return delete_file_durably(fs, root, data_dir_name::kPendingOp);
}

}  // namespace qv
