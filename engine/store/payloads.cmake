# Payloads, the applied barrier and the hash chains.
qv_library(qv_payloads
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/payload_format.cc
    ${CMAKE_CURRENT_LIST_DIR}/payload_store.cc
    ${CMAKE_CURRENT_LIST_DIR}/payload_pieces.cc
    ${CMAKE_CURRENT_LIST_DIR}/payload_validation.cc
    ${CMAKE_CURRENT_LIST_DIR}/applied_barrier_format.cc
    ${CMAKE_CURRENT_LIST_DIR}/applied_barrier.cc
    ${CMAKE_CURRENT_LIST_DIR}/hash_chain.cc
  DEPS qv_store_files qv_consensus qv_platform qv_util)
