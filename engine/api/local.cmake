# The native functions of a local connection: statements, descriptions,
# search, sessions, transactions and maintenance.
qv_library(qv_local_api
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/local_call.cc
    ${CMAKE_CURRENT_LIST_DIR}/local_statements.cc
    ${CMAKE_CURRENT_LIST_DIR}/local_statement_info.cc
    ${CMAKE_CURRENT_LIST_DIR}/local_search.cc
    ${CMAKE_CURRENT_LIST_DIR}/local_sessions.cc
    ${CMAKE_CURRENT_LIST_DIR}/local_batch.cc
    ${CMAKE_CURRENT_LIST_DIR}/local_live.cc
    ${CMAKE_CURRENT_LIST_DIR}/local_maintenance.cc
  DEPS qv_engine_api qv_api qv_engine qv_sql_read qv_transactions qv_maintenance qv_values)
