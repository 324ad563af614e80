qv_library(qv_platform
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/clock.cc
    ${CMAKE_CURRENT_LIST_DIR}/random.cc
    ${CMAKE_CURRENT_LIST_DIR}/thread.cc
  DEPS qv_util Threads::Threads)
