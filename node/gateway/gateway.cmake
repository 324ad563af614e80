# The gateway relay: a gateway member relays client connections to the
# storage members.
target_sources(qv_node PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/gateway_relay.cc)
