# sarovel_area(NAME DEPS ...): a static library of every .cpp under src/NAME.
# An area without sources yet is an interface library, so later areas can link it.
function(sarovel_area name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${name}/*.cpp")
  if(sources)
    add_library(sarovel_${name} STATIC ${sources})
    target_include_directories(sarovel_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(sarovel_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(sarovel_${name} INTERFACE)
    target_include_directories(sarovel_${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(sarovel_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# sarovel_unit_tests(AREA DEPS ...): one GoogleTest binary per folder of tests/unit.
function(sarovel_unit_tests area)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/unit/${area}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(test_${area} ${sources})
  target_link_libraries(test_${area} PRIVATE ${ARG_DEPS} sarovel_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(test_${area} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300
                       WORKING_DIRECTORY "${PROJECT_BINARY_DIR}")
endfunction()
