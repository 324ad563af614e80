// check_request_format: the gate that exec, query and search pass first. It
// decides between typed-v1 and plain answers and answers the requests that
// mix the two.
#pragma once

#include "client/server/answer_writer.h"
#include "client/server/client_request.h"
#include "util/result.h"

namespace qv {

struct RequestFormat {
    bool proceed = false;  // false: the gate has written the answer
    bool typed = false;
};

// "format":"typed-v1" proceeds typed; any other "format" answers "unknown
// format"; no "format" proceeds plain unless "params" or "param_batch" is
// given (an empty array counts), which answers "params require format
// typed-v1". Fails only when the answer cannot be written.
Result<RequestFormat> check_request_format(const ClientRequest& request, AnswerWriter& writer);

}  // namespace qv
