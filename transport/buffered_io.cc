/*
 * Buffers a byte stream in both directions: the reader serves exact-length reads out of a buffer
 * it refills from the source, and the writer gathers small writes until flush() or a full buffer
 * sends them to the sink. Each holds its source or sink by reference, so that object must outlive
 * it.
 */
#include "transport/buffered_io.h"

#include <algorithm>
#include <cstring>

namespace qv {

BufferedReader::BufferedReader(ByteSource& source, size_t capacity)
    : source_(source), buffer_(capacity) {}

Status BufferedReader::read_exact(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        // The source is read only once buffered bytes run out. With 64 KiB capacity and an empty
        // buffer, a 100 KiB request reads straight into out, while a 10-byte request refills the
        // buffer and leaves the rest for later calls.
        if (start_ == end_) {
            size_t want = out.size() - done;
            // Large reads bypass the buffer; small ones refill it.
            if (want >= buffer_.size()) {
                QV_ASSIGN_OR_RETURN(size_t n, source_.read_some(out.subspan(done)));
                if (n == 0) return fail(Error::EndOfStream);
                received_ += n;
                done += n;
                continue;
            }
            QV_ASSIGN_OR_RETURN(size_t n, source_.read_some(buffer_));
            if (n == 0) return fail(Error::EndOfStream);
            received_ += n;
            start_ = 0;
            end_ = n;
        }
        size_t take = std::min(end_ - start_, out.size() - done);
        std::memcpy(out.data() + done, buffer_.data() + start_, take);
        start_ += take;
        done += take;
    }
    return ok();
}

BufferedWriter::BufferedWriter(ByteSink& sink, size_t capacity) : sink_(sink), buffer_(capacity) {}

Status BufferedWriter::write(std::span<const uint8_t> data) {
    if (data.size() <= buffer_.size() - used_) {
        if (!data.empty()) std::memcpy(buffer_.data() + used_, data.data(), data.size());
        used_ += data.size();
        return ok();
    }
    // With 64 KiB capacity and 60 KiB used, a 10 KiB write flushes the 60 KiB and then starts the
    // empty buffer with the 10 KiB, while a 70 KiB write flushes and goes to the sink whole.
    QV_TRY(flush());
    if (data.size() >= buffer_.size()) return sink_.write_all(data);
    std::memcpy(buffer_.data(), data.data(), data.size());
    used_ = data.size();
    return ok();
}

Status BufferedWriter::flush() {
    if (used_ == 0) return ok();
    size_t n = used_;
    // The buffer counts as empty whether or not write_all then succeeds.
    used_ = 0;
    return sink_.write_all(std::span<const uint8_t>(buffer_.data(), n));
}

}  // namespace qv
