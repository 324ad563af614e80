# The node pump, the trim-anchor cache, the ticker's transport rebuild.
target_sources(qv_node PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/node_pump.cc
  ${CMAKE_CURRENT_LIST_DIR}/node_pump_stream.cc
  ${CMAKE_CURRENT_LIST_DIR}/node_pump_trim.cc
  ${CMAKE_CURRENT_LIST_DIR}/node_pump_membership.cc
  ${CMAKE_CURRENT_LIST_DIR}/trim_anchors.cc
  ${CMAKE_CURRENT_LIST_DIR}/transport_rebuild.cc)
