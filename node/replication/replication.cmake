# Peer sessions and their frame dispatch, payload exchange with the parked
# messages' replay, and catch-up requests.
target_sources(qv_node PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/peer_session.cc
  ${CMAKE_CURRENT_LIST_DIR}/peer_session_consensus.cc
  ${CMAKE_CURRENT_LIST_DIR}/peer_session_format.cc
  ${CMAKE_CURRENT_LIST_DIR}/peer_session_steps.cc
  ${CMAKE_CURRENT_LIST_DIR}/peer_frames.cc
  ${CMAKE_CURRENT_LIST_DIR}/payload_exchange.cc
  ${CMAKE_CURRENT_LIST_DIR}/payload_writer.cc
  ${CMAKE_CURRENT_LIST_DIR}/catch_up.cc)
