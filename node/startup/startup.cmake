# Starting a node and running it to its end, with its start-up banner.
target_sources(qv_node PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/node_runtime_main.cc
  ${CMAKE_CURRENT_LIST_DIR}/node_banner.cc)
