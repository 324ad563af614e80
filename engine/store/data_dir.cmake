# The data directory and the durable-file primitives every control file uses.
qv_library(qv_store_files
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/durable_file.cc
    ${CMAKE_CURRENT_LIST_DIR}/data_dir.cc
  DEPS qv_platform qv_util)
