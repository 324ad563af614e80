# Peer links with their writer threads, the consensus outbox and the
# messages parked for a payload, with the node's lock order.
set(QV_NODE_LINKS_DIR ${CMAKE_CURRENT_LIST_DIR})
qv_library(qv_node_links
  SOURCES
    ${QV_NODE_LINKS_DIR}/lock_order.cc
    ${QV_NODE_LINKS_DIR}/node_log.cc
    ${QV_NODE_LINKS_DIR}/node_runtime.cc
    ${QV_NODE_LINKS_DIR}/peer_link.cc
    ${QV_NODE_LINKS_DIR}/peer_link_main.cc
    ${QV_NODE_LINKS_DIR}/parked_messages.cc
    ${QV_NODE_LINKS_DIR}/outbox.cc
  DEPS qv_node_config qv_engine qv_transport qv_platform_net qv_platform qv_util)
# The lock-order checks run in debug and sanitizer builds.
if(CMAKE_BUILD_TYPE STREQUAL "Debug" OR QV_SANITIZE)
  target_compile_definitions(qv_node_links PUBLIC QV_CHECK_LOCK_ORDER=1)
endif()
