qv_test(enrollment_tests
  SOURCES
    $<TARGET_OBJECTS:qv_test_enrollment_support>
    ${CMAKE_CURRENT_LIST_DIR}/enrollment_token_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/enrollment_frame_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/enrollment_certificate_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/enrollment_signing_test.cc
  DEPS qv_node_enrollment qv_power_cut_fs)
