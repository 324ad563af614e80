# Peer links with their writer threads, the consensus outbox, the messages
# parked for a payload and the revocation list.
target_sources(qv_node_links PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/peer_link.cc
  ${CMAKE_CURRENT_LIST_DIR}/peer_link_main.cc
  ${CMAKE_CURRENT_LIST_DIR}/parked_messages.cc
  ${CMAKE_CURRENT_LIST_DIR}/outbox.cc)
target_sources(qv_node PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/peer_links.cc
  ${CMAKE_CURRENT_LIST_DIR}/revocation.cc)
