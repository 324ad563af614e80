# The node's configuration record, the checks it passes before start, and the
# operator diagnostics of start-up and end.
qv_library(qv_node_config
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/node_config.cc
    ${CMAKE_CURRENT_LIST_DIR}/config_diagnostics.cc
    ${CMAKE_CURRENT_LIST_DIR}/config_checks.cc
  DEPS qv_registry qv_transport qv_platform_net qv_util)
