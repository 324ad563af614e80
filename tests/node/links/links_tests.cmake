qv_test(node_link_tests
  SOURCES
    $<TARGET_OBJECTS:qv_test_runtime_support>
    $<TARGET_OBJECTS:qv_test_link_support>
    $<TARGET_OBJECTS:qv_test_transport_support>
    ${CMAKE_CURRENT_LIST_DIR}/link_queue_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/link_writer_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/link_outbox_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/link_parked_lock_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/link_payload_test.cc
  DEPS qv_node)
add_custom_command(TARGET node_link_tests POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QV_VEC0} $<TARGET_FILE_DIR:node_link_tests>/vec0.so)
