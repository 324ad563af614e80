# Locating and loading shared objects shipped beside the system's own code.
target_sources(qv_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/shared_library.cc)
target_link_libraries(qv_platform PUBLIC ${CMAKE_DL_LIBS})
