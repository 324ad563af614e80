// Installing a staged transfer image in place of current.db, and finishing an
// install that a crash interrupted.
//
// Crash safety: before current.db is touched, the barrier the installed image
// will carry is written durably to consensus/INSTALL (the applied barrier
// format). The staged file is renamed over current.db and the directory
// synced; the barrier is written; INSTALL goes. At open, an INSTALL whose
// staged file is still there means the rename never became durable: the old
// image stands and the intent is dropped. Without the staged file the rename
// happened: its barrier is written when missing. Either the old state or the
// whole new one survives a crash, and no barrier ever names the wrong image.
// A joiner's JOIN outlives the install: the image may still lie behind its
// leader, and JOIN goes only once the member caught up (the ticker).
#pragma once

#include <optional>
#include <string>

#include "engine/engine.h"
#include "engine/transfer/transfer_offer_format.h"
#include "engine/transfer/transfer_staging.h"
#include "util/result.h"

namespace qv {

inline constexpr std::string_view kTransferIntentName = "INSTALL";  // inside consensus/

// A staged image as its receiver holds it, with what checking it reads:
// taken from the engine under the node mutex, so that the check, whose time
// grows with the image, runs without it.
struct StagedImage {
    platform::Fs* fs = nullptr;
    platform::Dir root;
    std::string path;  // the staged file's, for SQLite
    DatabaseId database_id{};
    TransferOffer offer;
    uint64_t generation = 0;  // the staging's (transfer_staging.h)
};

// Node mutex held; `staging` finished.
StagedImage staged_image(const Engine& engine, const TransferStaging& staging);

// Without the node mutex: reads the staged file and touches nothing else.
// The hashing error or TransferDigestMismatch; then, read through SQLite,
// TransferOfferInvalid for another page size, DatabaseMismatch for another
// database and StateMismatch for a last write other than the offer's. A
// staging begun meanwhile may have replaced the file: the install finds out.
Status verify_staged_image(const StagedImage& image);

// Node mutex held; `verified` is verify_staged_image's answer for `image`.
// The checks of an install, in order: StorageFailed (engine failed),
// RoleCannotWrite (no local store), ConfigurationMismatch, StaleTransfer
// (applied slot not below the offer's), TransactionOpen,
// TransferPinInProgress (this member is sending a transfer); StaleTransfer
// when a later staging took the file since `image`'s began, which leaves
// the file to it; then `verified`: a staged file that failed its own checks
// is deleted. Then, while a write executes, an image job runs or a read
// runs, new reads are held back (ReadHold::install) and nothing else
// changes: false, and the caller comes back later, the node mutex let go
// meanwhile.
// Otherwise the failpoint "before_transfer_install", the intent, the rename,
// "after_transfer_install", the adopted heads and their barrier, the join
// descriptor dropped from the engine (not JOIN itself),
// "after_transfer_anchor": true.
// The hold ends with every answer but false. An I/O error from the intent
// on marks the engine failed: the next open finishes or drops the install.
// The caller re-initialises consensus at the new applied slot.
Result<bool> install_staged_image(Engine& engine, const StagedImage& image, const Status& verified);

// Whether an interrupted install is pending, finishing or dropping it (see
// above) before the journal and the image are read. Returns whether an
// install completed.
Result<bool> resolve_transfer_install(platform::Fs& fs, platform::Dir data_dir, const DatabaseId& database_id);

}  // namespace qv
