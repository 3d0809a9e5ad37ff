# kelvo_module(name dir DEPS ...): one static library per source folder. Sources
# are globbed so that adding a file needs no edit here; a folder without sources
# yet becomes an interface library that still carries its dependencies.
function(kelvo_module name dir)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  if(name STREQUAL "app")
    list(FILTER sources EXCLUDE REGEX "/src/main\\.cpp$")
  endif()
  if(sources)
    add_library(kelvo_${name} STATIC ${sources})
    target_include_directories(kelvo_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(kelvo_${name} PUBLIC ${M_DEPS})
  else()
    add_library(kelvo_${name} INTERFACE)
    target_include_directories(kelvo_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(kelvo_${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# kelvo_tests(module dir [WINDOWS]): every tests/<dir>/*.cpp becomes one test
# executable, registered with CTest case by case. WINDOWS marks suites that
# open windows: they take turns on the one display rather than racing for it.
function(kelvo_tests name dir)
  cmake_parse_arguments(T "WINDOWS" "" "" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE kelvo_${name} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(test_${name} PRIVATE
    KELVO_BINARY="$<TARGET_FILE:kelvo>" KELVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(test_${name} kelvo)
  set(properties TIMEOUT 600)
  if(T_WINDOWS)
    list(APPEND properties RESOURCE_LOCK display)
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
