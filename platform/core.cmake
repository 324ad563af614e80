qv_library(qv_platform
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/clock.cc
    ${CMAKE_CURRENT_LIST_DIR}/random.cc
    ${CMAKE_CURRENT_LIST_DIR}/thread.cc
    ${CMAKE_CURRENT_LIST_DIR}/posix_fs.cc
    ${CMAKE_CURRENT_LIST_DIR}/stderr_lock.cc
    ${CMAKE_CURRENT_LIST_DIR}/failpoint.cc
    ${CMAKE_CURRENT_LIST_DIR}/memory.cc
  DEPS qv_util Threads::Threads)


# The power-cut double is for tests only; production code never links it.
qv_library(qv_power_cut_fs
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/power_cut_fs.cc
  DEPS qv_platform)
