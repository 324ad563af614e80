// libFuzzer target: one input is a client request text. It is read by
// parse_client_request and request_op_is, its typed-v1 parameters are decoded
// and written back as answer cells, and the same bytes are read as a bare
// typed-v1 parameter array. Nothing may crash, hang or leak, and the readers
// must agree with each other.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/server/answer_writer.h"
#include "client/server/client_request.h"
#include "client/server/request_format.h"
#include "client/server/typed_v1.h"
#include "util/json_number.h"
#include "util/json_reader.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void write_cells(const qv::WireTypedValues& wire) {
    qv::Result<qv::TypedParams> decoded = qv::decode_typed_params(wire);
    if (!decoded) {
        check(decoded.error() == qv::Error::BadParam || decoded.error() == qv::Error::OutOfMemory);
        return;
    }
    check(decoded->values().size() == wire.size());
    // The cells form a JSON array that the reader reads, and a finite real
    // reads back to the same bits.
    qv::AnswerWriter writer;
    check(bool(writer.append("[")));
    bool first = true;
    for (const qv::TypedValue& value : decoded->values()) {
        if (!first) check(bool(writer.append(",")));
        first = false;
        check(bool(qv::write_typed_cell(writer, value)));
        if (value.tag == qv::ValueType::Real && std::isfinite(value.payload.real)) {
            char buffer[qv::kJsonRealMaxLength];
            qv::Result<double> back = qv::json_number_to_f64(qv::format_json_real(value.payload.real, buffer));
            check(back && std::bit_cast<uint64_t>(*back) == std::bit_cast<uint64_t>(value.payload.real));
        }
    }
    check(bool(writer.append("]")));
    qv::JsonReader reader(writer.text());
    check(reader.skip_value() && reader.finish());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    qv::Result<qv::ClientRequest> request = qv::parse_client_request(text);
    if (request) {
        // A request that reads has its op found by the op-only reader too.
        check(qv::request_op_is(text, request->op));
        check(!request->sql || request->sql->find('\0') == std::string::npos);
        qv::AnswerWriter writer;
        qv::Result<qv::RequestFormat> format = qv::check_request_format(*request, writer);
        check(bool(format));
        check(format->proceed == writer.text().empty());
        if (request->params) write_cells(*request->params);
        if (request->param_batch) {
            for (const qv::WireTypedValues& row : *request->param_batch) write_cells(row);
        }
    } else {
        check(request.error() != qv::Error::None);
    }

    qv::JsonReader reader(text);
    qv::WireTypedValues wire;
    if (qv::parse_typed_value_array(reader, wire) && reader.finish()) write_cells(wire);
    return 0;
}
