# The gateway relay against plain TCP backends on loopback.
qv_test(node_gateway_tests
  SOURCES
    ${CMAKE_SOURCE_DIR}/tests/transport/test_support.cc
    ${CMAKE_CURRENT_LIST_DIR}/gateway_relay_test.cc
  DEPS qv_node)
