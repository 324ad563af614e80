# Enrollment: one-time token files, the enrollment frames, the node
# certificates the CA key signs, and the service a running node offers.
target_sources(qv_node_enrollment PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/enrollment_frame_format.cc
  ${CMAKE_CURRENT_LIST_DIR}/enrollment_token_format.cc
  ${CMAKE_CURRENT_LIST_DIR}/enrollment_tokens.cc
  ${CMAKE_CURRENT_LIST_DIR}/certificate_signing.cc
  ${CMAKE_CURRENT_LIST_DIR}/enrollment_signing.cc)
target_sources(qv_node PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/enrollment_service.cc)
