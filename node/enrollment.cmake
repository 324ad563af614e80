# Enrollment: one-time token files, the enrollment frames, and the node
# certificates the CA key signs.
qv_library(qv_node_enrollment
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/enrollment_token_format.cc
    ${CMAKE_CURRENT_LIST_DIR}/enrollment_tokens.cc
    ${CMAKE_CURRENT_LIST_DIR}/enrollment_frame_format.cc
    ${CMAKE_CURRENT_LIST_DIR}/certificate_signing.cc
    ${CMAKE_CURRENT_LIST_DIR}/enrollment_signing.cc
  DEPS qv_store_files qv_transport qv_platform qv_util OpenSSL::SSL OpenSSL::Crypto)
