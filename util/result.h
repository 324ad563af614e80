// Result<T>: a value or a named Error. Status is Result<void>.
#pragma once

#include <expected>
#include <utility>

#include "util/error.h"

namespace qv {

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(e); }
inline Status ok() { return {}; }

}  // namespace qv

#define QV_CONCAT_INNER_(a, b) a##b
#define QV_CONCAT_(a, b) QV_CONCAT_INNER_(a, b)

// Returns the error of a failed Result/Status from the enclosing function.
#define QV_TRY(expr)                                                 \
    do {                                                             \
        auto&& qv_try_result_ = (expr);                              \
        if (!qv_try_result_) return ::qv::fail(qv_try_result_.error()); \
    } while (0)

// Declares `lhs` from a successful Result, or returns its error.
#define QV_ASSIGN_OR_RETURN(lhs, expr) \
    QV_ASSIGN_OR_RETURN_IMPL_(QV_CONCAT_(qv_assign_result_, __LINE__), lhs, expr)
#define QV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
    auto tmp = (expr);                            \
    if (!tmp) return ::qv::fail(tmp.error());     \
    lhs = std::move(*tmp)
