# Accepted connections: the accept loop and the first frames that make a
# connection a peer session, a client or an enrollment.
target_sources(qv_node PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/accept_loop.cc
  ${CMAKE_CURRENT_LIST_DIR}/inbound_session.cc)
