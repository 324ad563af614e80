qv_test(node_replication_tests
  SOURCES
    $<TARGET_OBJECTS:qv_test_runtime_support>
    $<TARGET_OBJECTS:qv_test_session_support>
    $<TARGET_OBJECTS:qv_test_link_support>
    $<TARGET_OBJECTS:qv_test_transport_support>
    ${CMAKE_CURRENT_LIST_DIR}/../inbound/session_dispatch_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/session_consensus_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/payload_exchange_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/catch_up_revocation_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/session_link_announce_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/stop_sign_learn_test.cc
  DEPS qv_node qv_power_cut_fs)
# The engine's connections find vec0.so beside the test binary.
add_custom_command(TARGET node_replication_tests POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QV_VEC0} $<TARGET_FILE_DIR:node_replication_tests>/vec0.so)

# A leader's payload sends on a cluster of three: a catch-up read off the
# node mutex, and a payload lost on the leader fetched from a member.
qv_test(payload_send_tests SERIAL
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/payload_send_cluster_test.cc
  DEPS qv_test_cluster_harness)
add_custom_command(TARGET payload_send_tests POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QV_VEC0} $<TARGET_FILE_DIR:payload_send_tests>/vec0.so)
