# The node runtime: start-up, listening and admitting connections, inbound
# member authentication, the ticker, and stopping.
qv_library(qv_node
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/transport_config.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer_links.cc
    ${CMAKE_CURRENT_LIST_DIR}/node_banner.cc
    ${CMAKE_CURRENT_LIST_DIR}/accept_loop.cc
    ${CMAKE_CURRENT_LIST_DIR}/inbound_session.cc
    ${CMAKE_CURRENT_LIST_DIR}/inbound_auth.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer_frames.cc
    ${CMAKE_CURRENT_LIST_DIR}/ticker.cc
    ${CMAKE_CURRENT_LIST_DIR}/revocation.cc
    ${CMAKE_CURRENT_LIST_DIR}/node_stop.cc
    ${CMAKE_CURRENT_LIST_DIR}/node_runtime_main.cc
  DEPS qv_node_links qv_node_config qv_engine qv_transport)
