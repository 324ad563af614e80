# Helpers of the node tests, each compiled once: nodes on threads of the
# test, peer sessions and links driven by hand, enrollment certificates.
qv_test_objects(qv_test_runtime_support
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_test_support.cc DEPS qv_node)
qv_test_objects(qv_test_session_support
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test_support.cc DEPS qv_node)
qv_test_objects(qv_test_link_support
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_test_support.cc DEPS qv_node)
qv_test_objects(qv_test_enrollment_support
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/enrollment_test_support.cc DEPS qv_transport)

# Clusters of nodes on loopback started in-process, for the cluster tests
# and benchmarks.
qv_library(qv_test_cluster_harness
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cluster_harness.cc
    $<TARGET_OBJECTS:qv_test_runtime_support>
    $<TARGET_OBJECTS:qv_test_transport_support>
  DEPS qv_node qv_sql_read qv_test_tcp_proxy)
