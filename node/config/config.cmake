# The node's configuration record, the checks it passes before start, the
# operator diagnostics of start-up and end, the transport configuration
# built from it, and the client identity with the client server the host
# sets in it.
target_sources(qv_node_config PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/node_config.cc
  ${CMAKE_CURRENT_LIST_DIR}/config_checks.cc
  ${CMAKE_CURRENT_LIST_DIR}/config_diagnostics.cc)
target_sources(qv_node PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/client_identity.cc
  ${CMAKE_CURRENT_LIST_DIR}/transport_config.cc)
