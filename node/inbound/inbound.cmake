# Accepted connections: the accept loop, the first frames that make a
# connection a peer session, a client or an enrollment, and a peer session's
# frame loop and dispatch.
target_sources(qv_node PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/peer_frames.cc
  ${CMAKE_CURRENT_LIST_DIR}/peer_session.cc
  ${CMAKE_CURRENT_LIST_DIR}/accept_loop.cc
  ${CMAKE_CURRENT_LIST_DIR}/inbound_session.cc)
