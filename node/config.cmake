# The node's configuration record and the checks it passes before start.
qv_library(qv_node_config
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/node_config.cc
  DEPS qv_registry qv_transport qv_util)
