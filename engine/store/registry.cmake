# Membership and identity files: the registry codec and files, node roles,
# identity, JOIN and PENDING-OP, and the replacement command text.
qv_library(qv_registry
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/node_role.cc
    ${CMAKE_CURRENT_LIST_DIR}/endpoint.cc
    ${CMAKE_CURRENT_LIST_DIR}/database_id.cc
    ${CMAKE_CURRENT_LIST_DIR}/text_fields.cc
    ${CMAKE_CURRENT_LIST_DIR}/registry.cc
    ${CMAKE_CURRENT_LIST_DIR}/registry_format.cc
    ${CMAKE_CURRENT_LIST_DIR}/registry_file.cc
    ${CMAKE_CURRENT_LIST_DIR}/identity_file_format.cc
    ${CMAKE_CURRENT_LIST_DIR}/identity_file.cc
    ${CMAKE_CURRENT_LIST_DIR}/join_file_format.cc
    ${CMAKE_CURRENT_LIST_DIR}/join_file.cc
    ${CMAKE_CURRENT_LIST_DIR}/replacement_command_format.cc
    ${CMAKE_CURRENT_LIST_DIR}/pending_operation_format.cc
    ${CMAKE_CURRENT_LIST_DIR}/pending_operation.cc
  DEPS qv_store_files qv_consensus qv_platform qv_util)
