# Clusters of nodes on loopback started in-process, for the cluster tests
# and benchmarks.
qv_library(qv_test_cluster_harness
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cluster_harness.cc
    ${CMAKE_CURRENT_LIST_DIR}/runtime_test_support.cc
    ${CMAKE_SOURCE_DIR}/tests/transport/test_support.cc
  DEPS qv_node qv_sql_read qv_test_tcp_proxy)
