# The pump's and the ticker's pieces alone.
qv_test(ticker_tests
  SOURCES
    $<TARGET_OBJECTS:qv_test_runtime_support>
    $<TARGET_OBJECTS:qv_test_transport_support>
    ${CMAKE_CURRENT_LIST_DIR}/ticker_pump_test.cc
  DEPS qv_node)
add_custom_command(TARGET ticker_tests POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QV_VEC0} $<TARGET_FILE_DIR:ticker_tests>/vec0.so)

# The image worker on a cluster of three, the rebuild it runs, and the trim
# anchors its checkpoints report.
qv_test(image_worker_tests SERIAL
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/image_worker_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/rebuild_job_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/trim_report_test.cc
  DEPS qv_test_cluster_harness)
add_custom_command(TARGET image_worker_tests POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QV_VEC0} $<TARGET_FILE_DIR:image_worker_tests>/vec0.so)

# The reclamation worker on a cluster of three.
qv_test(reclamation_worker_tests SERIAL
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/reclamation_worker_test.cc
  DEPS qv_test_cluster_harness)
add_custom_command(TARGET reclamation_worker_tests POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QV_VEC0} $<TARGET_FILE_DIR:reclamation_worker_tests>/vec0.so)

# A leader's rebuild beside a client's slow read, through the client server.
# Not under the thread sanitizer: the read must outlast its checks, and an
# instrumented SQLite only makes it longer.
qv_test(rebuild_read_tests SERIAL
  SOURCES
    $<TARGET_OBJECTS:qv_test_client_support>
    ${CMAKE_CURRENT_LIST_DIR}/rebuild_read_test.cc
  DEPS qv_client_server qv_test_cluster_harness)
add_custom_command(TARGET rebuild_read_tests POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QV_VEC0} $<TARGET_FILE_DIR:rebuild_read_tests>/vec0.so)
