# The engine record, open and close, the pump and apply, and the local write
# path that carries a transaction from the WAL into the log.
qv_library(qv_engine
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/engine_open.cc
    ${CMAKE_CURRENT_LIST_DIR}/engine_close.cc
    ${CMAKE_CURRENT_LIST_DIR}/engine_pump.cc
    ${CMAKE_CURRENT_LIST_DIR}/apply.cc
    ${CMAKE_CURRENT_LIST_DIR}/image_checks.cc
    ${CMAKE_CURRENT_LIST_DIR}/sql/wal_capture.cc
    ${CMAKE_CURRENT_LIST_DIR}/sql/write_statements.cc
    ${CMAKE_CURRENT_LIST_DIR}/sql/write_path.cc
    ${CMAKE_CURRENT_LIST_DIR}/sql/image_file.cc
  DEPS qv_sql qv_journal qv_payloads qv_registry qv_store_files qv_consensus qv_values qv_platform qv_util qv_sqlite)

# The three native functions of opening and closing a local connection.
qv_library(qv_engine_api
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/api/engine_open_api.cc
  DEPS qv_engine qv_api)
