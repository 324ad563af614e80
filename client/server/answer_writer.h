// AnswerWriter: the growing buffer that one JSON answer is appended to. Every
// append can fail (out of memory), and the first failure is returned to the
// handler, which returns it to the request loop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qv {

class AnswerWriter {
public:
    Status append(std::string_view text);
    // Free text, quoted and escaped by write_json_string.
    Status append_string(std::string_view bytes);
    Status append_u64(uint64_t value);
    Status append_i64(int64_t value);
    Status append_bool(bool value);

    std::string_view text() const { return buffer_; }
    // Throws away what was written, to write another answer in its place.
    void clear() { buffer_.clear(); }

private:
    std::string buffer_;
};

}  // namespace qv
