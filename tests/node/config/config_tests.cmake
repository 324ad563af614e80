# The node configuration record, its start-up checks and the diagnostics.
qv_test(config_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/config_record_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/config_checks_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/config_diagnostics_test.cc
    # The TLS fixtures and in-memory sinks of the transport tests.
    $<TARGET_OBJECTS:qv_test_transport_support>
  DEPS qv_node_config qv_engine qv_transport)
# The engine's connection finds vec0.so beside the file that holds its code.
add_custom_command(TARGET config_tests POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QV_VEC0} $<TARGET_FILE_DIR:config_tests>/vec0.so)
