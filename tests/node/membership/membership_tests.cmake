# Voter replacement: the registry checks, the op's answers on a node, the
# pending record at start, and replacements on clusters of nodes on
# loopback; enrollment served by a running node.
qv_test(replacement_tests
  SOURCES
    $<TARGET_OBJECTS:qv_test_runtime_support>
    $<TARGET_OBJECTS:qv_test_transport_support>
    ${CMAKE_CURRENT_LIST_DIR}/replacement_registry_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/replacement_op_test.cc
    $<TARGET_OBJECTS:qv_test_enrollment_support>
    ${CMAKE_CURRENT_LIST_DIR}/../enrollment/enrollment_service_test.cc
  DEPS qv_client_server qv_node)
add_custom_command(TARGET replacement_tests POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QV_VEC0} $<TARGET_FILE_DIR:replacement_tests>/vec0.so)

# Replacements on clusters of nodes on loopback, leaders ended at each
# replacement failpoint in child processes, a member's power cut as it
# completes a change, a new member restarted beside a witness, an enrolled
# node joining a mutual-TLS cluster, and a removed voter's key used against
# the members that went on.
qv_test(replacement_cluster_tests SERIAL
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/replacement_cluster_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/replacement_crash_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/change_snapshot_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/replacement_unwritten_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/replacement_retire_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/replacement_power_cut_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/departed_peer_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/replacement_join_restart_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/replacement_test_support.cc
    $<TARGET_OBJECTS:qv_test_enrollment_support>
    ${CMAKE_CURRENT_LIST_DIR}/../enrollment/enrollment_join_test.cc
  DEPS qv_test_cluster_harness qv_client_server qv_power_cut_fs)
add_custom_command(TARGET replacement_cluster_tests POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QV_VEC0} $<TARGET_FILE_DIR:replacement_cluster_tests>/vec0.so)

# Voters replaced one after another under client writes, members in child
# processes over mutual TLS, the leader, the replaced member or the new one
# SIGKILLed during the change (QV_REPLACE_ROUNDS: a long run of changes).
qv_test(replacement_load_tests SERIAL
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/replacement_load_test.cc
  DEPS qv_test_cluster_harness qv_client_server)
add_custom_command(TARGET replacement_load_tests POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QV_VEC0} $<TARGET_FILE_DIR:replacement_load_tests>/vec0.so)
