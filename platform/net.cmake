qv_library(qv_platform_net
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/socket.cc
    ${CMAKE_CURRENT_LIST_DIR}/process_user.cc
  DEPS qv_platform)
