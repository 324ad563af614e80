# Numbered sessions with idempotent writes and expiry; batch transactions;
# live transactions with savepoints.
qv_library(qv_transactions
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sql/sessions.cc
    ${CMAKE_CURRENT_LIST_DIR}/sql/batch_transaction.cc
    ${CMAKE_CURRENT_LIST_DIR}/sql/live_transaction.cc
  DEPS qv_engine qv_sql qv_values qv_platform qv_util qv_sqlite)
