# A peer session's consensus frames, payload exchange with the parked
# messages' replay and the writer thread that stores received payloads, and
# the stop sign learned across configurations.
target_sources(qv_node PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/stop_sign_learn.cc
  ${CMAKE_CURRENT_LIST_DIR}/peer_session_consensus.cc
  ${CMAKE_CURRENT_LIST_DIR}/peer_session_format.cc
  ${CMAKE_CURRENT_LIST_DIR}/peer_session_steps.cc
  ${CMAKE_CURRENT_LIST_DIR}/payload_exchange.cc
  ${CMAKE_CURRENT_LIST_DIR}/payload_writer.cc)
