# Snapshot, trim decision, reclamation, integrity check and backup: the
# operations that keep a data directory bounded and checkable.
qv_library(qv_maintenance
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/wal_checkpoint.cc
    ${CMAKE_CURRENT_LIST_DIR}/trim_decision.cc
    ${CMAKE_CURRENT_LIST_DIR}/reclamation.cc
    ${CMAKE_CURRENT_LIST_DIR}/reclamation_carry_out.cc
    ${CMAKE_CURRENT_LIST_DIR}/snapshot.cc
    ${CMAKE_CURRENT_LIST_DIR}/integrity_check.cc
    ${CMAKE_CURRENT_LIST_DIR}/backup.cc
  DEPS qv_engine qv_sql qv_journal qv_payloads qv_store_files qv_consensus qv_platform qv_util qv_sqlite)
