# Voter replacement (the registry change, the pending record and the stop
# sign), the registry exchange with the trim-anchor reports, and the peer
# links rebuilt when the decided membership changes, with the member the
# last replacement removed.
target_sources(qv_node PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/registry_exchange.cc
  ${CMAKE_CURRENT_LIST_DIR}/voter_replacement.cc
  ${CMAKE_CURRENT_LIST_DIR}/voter_replacement_registry.cc
  ${CMAKE_CURRENT_LIST_DIR}/pending_operation_resume.cc
  ${CMAKE_CURRENT_LIST_DIR}/transport_rebuild.cc
  ${CMAKE_CURRENT_LIST_DIR}/departed_members.cc)
