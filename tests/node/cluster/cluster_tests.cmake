# Whole clusters of nodes on loopback started in-process by the cluster
# harness.
qv_test(cluster_tests SERIAL
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cluster_replication_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/cluster_failover_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/cluster_partition_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/cluster_learner_test.cc
  DEPS qv_test_cluster_harness)
add_custom_command(TARGET cluster_tests POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QV_VEC0} $<TARGET_FILE_DIR:cluster_tests>/vec0.so)

# Nodes in child processes: SIGKILLed leaders and the transport rebuild's
# failpoints.
qv_test(cluster_crash_tests SERIAL
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cluster_crash_test.cc
  DEPS qv_test_cluster_harness)
add_custom_command(TARGET cluster_crash_tests POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QV_VEC0} $<TARGET_FILE_DIR:cluster_crash_tests>/vec0.so)

# Availability under faults: remote pools against members behind proxies or
# in child processes, timing the first acknowledged write after each fault.
qv_test(cluster_availability_tests SERIAL
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cluster_availability_test.cc
    $<TARGET_OBJECTS:qv_test_client_support>
  DEPS qv_test_cluster_harness qv_client_server qv_remote)
add_custom_command(TARGET cluster_availability_tests POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QV_VEC0} $<TARGET_FILE_DIR:cluster_availability_tests>/vec0.so)

# The leader's client write path run outside the node mutex, in process and
# with a leader in a child process killed before its payload sync; a
# follower's apply beside a client's slow read, and the entries that waited
# for it going in in steps.
qv_test(cluster_write_path_tests SERIAL
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cluster_write_path_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/cluster_slow_read_test.cc
    $<TARGET_OBJECTS:qv_test_client_support>
  DEPS qv_test_cluster_harness qv_client_server)
add_custom_command(TARGET cluster_write_path_tests POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QV_VEC0} $<TARGET_FILE_DIR:cluster_write_path_tests>/vec0.so)
