# What the node keeps for the client protocol that its host serves: the read
# fence with its frames, and the client class of accepted connections.
target_sources(qv_node PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/client_connection.cc
  ${CMAKE_CURRENT_LIST_DIR}/read_fence.cc
  ${CMAKE_CURRENT_LIST_DIR}/read_fence_format.cc)
