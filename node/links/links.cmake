# The peer links' writer threads and their list, the consensus outbox,
# catch-up requests and the revocation list.
target_sources(qv_node_links PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/peer_link_main.cc
  ${CMAKE_CURRENT_LIST_DIR}/outbox.cc)
target_sources(qv_node PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/catch_up.cc
  ${CMAKE_CURRENT_LIST_DIR}/peer_links.cc
  ${CMAKE_CURRENT_LIST_DIR}/revocation.cc)
