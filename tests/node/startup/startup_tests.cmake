qv_test(node_runtime_tests
  SOURCES
    $<TARGET_OBJECTS:qv_test_runtime_support>
    $<TARGET_OBJECTS:qv_test_transport_support>
    ${CMAKE_CURRENT_LIST_DIR}/runtime_start_stop_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/runtime_accept_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/runtime_inbound_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/runtime_admission_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/runtime_fail_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/runtime_revocation_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/runtime_transport_test.cc
  DEPS qv_node)
# The engine's connections find vec0.so beside the test binary.
add_custom_command(TARGET node_runtime_tests POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QV_VEC0} $<TARGET_FILE_DIR:node_runtime_tests>/vec0.so)
