// Checking and applying a stored payload through one reused buffer: a large
// write is applied under the node mutex, where fresh memory the size of the
// payload, faulted in page by page, kept a member silent long enough for its
// leader to lose its quorum.
#include <algorithm>
#include <new>

#include "engine/store/payload_store.h"

namespace qv {

Status PayloadStore::ensure_piece_buffer() {
    if (!piece_.empty()) return ok();
    try {
        piece_.resize(kPayloadPieceBytes);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    return ok();
}

Result<PayloadView> PayloadStore::check_in_pieces(platform::File file, const PayloadExpectation& expected,
                                                  std::vector<uint8_t>& fixed) {
    // Every failure to read the file whole and as named is reported as a
    // failed load is.
    auto unreadable = [] { return fail(Error::PayloadMissing); };
    auto info = fs_->stat(file);
    if (!info) return unreadable();
    // A larger file was never a legal payload; nothing past this size is
    // worth hashing under the caller's lock.
    if (info->size > kPayloadMaxBytes) return unreadable();
    if (Status st = ensure_piece_buffer(); !st) return unreadable();
    auto length = hash_check(file, expected.entry.payload_digest, piece_);
    if (!length) return unreadable();

    uint8_t header[kPayloadHeaderSize];
    auto got = fs_->pread(file, 0, header);
    if (!got) return unreadable();
    QV_ASSIGN_OR_RETURN(PayloadView view,
                        validate_payload_header(expected, std::span<const uint8_t>(header, *got), *length));
    // Bounded by the header checks: a tenth of the payload at most.
    try {
        fixed.resize(size_t(payload_fixed_size(view)));
    } catch (const std::bad_alloc&) {
        return unreadable();
    }
    got = fs_->pread(file, 0, fixed);
    if (!got) return unreadable();
    if (*got != fixed.size()) return unreadable();
    view.bytes = fixed;
    QV_TRY(validate_payload_tables(expected, view));
    return view;
}

Status PayloadStore::write_in_pieces(platform::File file, const PayloadView& view, platform::File db) {
    const uint64_t images = payload_fixed_size(view);
    const uint32_t page_size = view.page_size;
    const uint32_t per_piece = uint32_t(piece_.size() / page_size);
    uint64_t database_pages = 0;
    for (uint32_t first = 0; first < view.page_count; first += per_piece) {
        const uint32_t count = std::min(per_piece, view.page_count - first);
        std::span<uint8_t> piece(piece_.data(), size_t(count) * page_size);
        // Payload files are never changed in place (a replacement is moved
        // over the name and leaves this open file as it was), so these are
        // the bytes the first pass hashed; a short read still fails.
        auto got = fs_->pread(file, images + uint64_t(first) * page_size, piece);
        if (!got || *got != piece.size()) return fail(Error::PayloadMissing);
        // Pages numbered one after another go out in one write.
        for (uint32_t i = 0; i < count;) {
            const uint32_t start = payload_page_descriptor(view, first + i).page_number;
            uint32_t run = 1;
            while (i + run < count && payload_page_descriptor(view, first + i + run).page_number == start + run) {
                run++;
            }
            for (uint32_t k = i; k < i + run; k++) {
                const uint32_t reported = payload_page_descriptor(view, first + k).database_pages;
                if (reported != 0) database_pages = reported;
            }
            QV_TRY(fs_->pwrite(db, uint64_t(start - 1) * page_size,
                               piece.subspan(size_t(i) * page_size, size_t(run) * page_size)));
            i += run;
        }
    }
    return fs_->truncate(db, database_pages * page_size);
}

Result<CheckedPayload> PayloadStore::check_payload(const PayloadExpectation& expected) {
    keep(expected.entry.payload_digest);
    auto file = open_file(expected.entry.payload_digest);
    if (!file) return fail(Error::PayloadMissing);
    CheckedPayload checked(*this, std::unique_lock(pieces_lock_), *file);
    QV_ASSIGN_OR_RETURN(checked.view_, check_in_pieces(*file, expected, checked.fixed_));
    return checked;
}

CheckedPayload::CheckedPayload(CheckedPayload&& o) noexcept
    : store_(o.store_), lock_(std::move(o.lock_)), file_(o.file_), fixed_(std::move(o.fixed_)), view_(o.view_) {
    o.file_ = {};
    // The view points into the vector, which moved.
    view_.bytes = fixed_;
}

CheckedPayload::~CheckedPayload() {
    if (file_.valid()) store_->fs_->close(file_);
}

Status CheckedPayload::write_pages(platform::File db) { return store_->write_in_pieces(file_, view_, db); }

}  // namespace qv
