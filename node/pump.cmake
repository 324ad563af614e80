# The node pump, the trim-anchor cache, the ticker's transport rebuild.
target_sources(qv_node PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/trim_anchors.cc)
