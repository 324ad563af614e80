# qv_library(name SOURCES ... DEPS ...): a static library of our own code,
# with the project root on the include path ("util/error.h").
function(qv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QV_WARNINGS})
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden
                                           C_VISIBILITY_PRESET hidden)
  if(A_DEPS)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
endfunction()

# qv_test(name [SERIAL] SOURCES ... DEPS ...): a GoogleTest binary registered
# with ctest. SERIAL cases run alone: clusters of nodes keep time with ticks
# and a machine crowded by other tests makes them miss heartbeats.
function(qv_test name)
  cmake_parse_arguments(A "SERIAL" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main)
  set(serial FALSE)
  if(A_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES RUN_SERIAL ${serial}
                                  ENVIRONMENT "QV_SOURCE_DIR=${CMAKE_SOURCE_DIR};QV_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# qv_test_objects(name SOURCES ... DEPS ...): a helper shared by several test
# binaries, compiled once per build: each binary lists $<TARGET_OBJECTS:name>
# among its sources, and DEPS give the headers it is compiled against.
function(qv_test_objects name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} OBJECT ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest)
endfunction()
