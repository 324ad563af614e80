/*
 * Parses nothing itself: it only inspects which of format, params and param_batch are present, and
 * writes the refusal answer when it stops a request.
 */
#include "client/server/request_format.h"

#include "client/server/answers.h"

namespace qv {

Result<RequestFormat> check_request_format(const ClientRequest& request, AnswerWriter& writer) {
    if (request.format) {
        if (*request.format == "typed-v1") return RequestFormat{.proceed = true, .typed = true};
        QV_TRY(write_error_answer(writer, ClientErrorCode::BadRequest, "unknown format"));
        return RequestFormat{};
    }
    // Parameters are refused on plain requests, never dropped silently.
    if (request.params || request.param_batch) {
        QV_TRY(write_error_answer(writer, ClientErrorCode::BadRequest, "params require format typed-v1"));
        return RequestFormat{};
    }
    return RequestFormat{.proceed = true, .typed = false};
}

}  // namespace qv
