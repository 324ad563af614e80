# The runtime record every subsystem includes with the state it holds (peer
# links and their queues, messages parked for a payload, client waiters,
# accepted connections, transfer progress, trim anchors), the node's lock
# order, its log lines, member authentication of accepted connections, and
# how a node fails and stops.
target_sources(qv_node_links PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/parked_messages.cc
  ${CMAKE_CURRENT_LIST_DIR}/peer_link.cc
  ${CMAKE_CURRENT_LIST_DIR}/node_runtime.cc
  ${CMAKE_CURRENT_LIST_DIR}/lock_order.cc
  ${CMAKE_CURRENT_LIST_DIR}/node_log.cc)
target_sources(qv_node PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/client_waits.cc
  ${CMAKE_CURRENT_LIST_DIR}/node_stop.cc
  ${CMAKE_CURRENT_LIST_DIR}/inbound_auth.cc
  ${CMAKE_CURRENT_LIST_DIR}/trim_anchors.cc)
