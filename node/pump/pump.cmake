# The node pump and the ticker that drives it.
target_sources(qv_node PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/image_worker.cc
  ${CMAKE_CURRENT_LIST_DIR}/node_pump.cc
  ${CMAKE_CURRENT_LIST_DIR}/node_pump_membership.cc
  ${CMAKE_CURRENT_LIST_DIR}/node_pump_stream.cc
  ${CMAKE_CURRENT_LIST_DIR}/node_pump_trim.cc
  ${CMAKE_CURRENT_LIST_DIR}/reclamation_worker.cc
  ${CMAKE_CURRENT_LIST_DIR}/ticker.cc)
