# State transfer, history anchors, the registry exchange and trim anchors as
# the peer session hands their frames over.
qv_test(node_transfer_tests
  SOURCES
    $<TARGET_OBJECTS:qv_test_runtime_support>
    $<TARGET_OBJECTS:qv_test_session_support>
    $<TARGET_OBJECTS:qv_test_transport_support>
    ${CMAKE_CURRENT_LIST_DIR}/transfer_session_test.cc
  DEPS qv_node qv_sql_read)
add_custom_command(TARGET node_transfer_tests POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QV_VEC0} $<TARGET_FILE_DIR:node_transfer_tests>/vec0.so)

# Replicas that come back by transfer in whole clusters on loopback; a
# follower's pin under streaming writes, and a replica's bounded reads
# around its install, read through the client server.
qv_test(transfer_cluster_tests SERIAL
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/transfer_cluster_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/transfer_freshness_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/transfer_pin_bound_test.cc
    $<TARGET_OBJECTS:qv_test_client_support>
  DEPS qv_test_cluster_harness qv_client_server)
add_custom_command(TARGET transfer_cluster_tests POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QV_VEC0} $<TARGET_FILE_DIR:transfer_cluster_tests>/vec0.so)
