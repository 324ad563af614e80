# The gateway relay against plain TCP backends on loopback.
qv_test(node_gateway_tests
  SOURCES
    $<TARGET_OBJECTS:qv_test_transport_support>
    ${CMAKE_CURRENT_LIST_DIR}/gateway_relay_test.cc
  DEPS qv_node)
