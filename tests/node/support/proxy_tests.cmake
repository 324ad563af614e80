# A TCP proxy that cluster tests put between nodes to partition, black-hole,
# delay or slow their connections, and the ports held for those nodes.
qv_library(qv_test_tcp_proxy
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tcp_proxy.cc
    ${CMAKE_CURRENT_LIST_DIR}/port_hold.cc
  DEPS qv_platform_net qv_platform qv_util)
qv_test(proxy_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tcp_proxy_test.cc
    # Thread and descriptor counts of the transport tests.
    $<TARGET_OBJECTS:qv_test_transport_support>
  DEPS qv_test_tcp_proxy qv_transport)
