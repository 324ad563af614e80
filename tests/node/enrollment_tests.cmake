qv_test(enrollment_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/enrollment_token_test.cc
  DEPS qv_node_enrollment qv_power_cut_fs)
