# qn_unit(<name> [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...])
#
# One unit per folder: sources in src/, the public face in include/<name>/,
# tests in tests/. Files named *_test.cpp are unit tests, *_itest.cpp
# integration tests (they start real peers); *_support.cpp are linked into each.
# QN_TEST_PROPERTIES_<unit>_<file stem>, when set, adds CTest properties to
# that executable's tests (for example a RESOURCE_LOCK).
function(qn_unit name)
  cmake_parse_arguments(U "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(qn_${name} ${QN_LIBRARY_KIND} ${srcs} ${U_SOURCES})
  add_library(quarno::${name} ALIAS qn_${name})
  target_include_directories(qn_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(qn_${name} PUBLIC ${U_DEPS} PRIVATE ${U_PRIVATE_DEPS})

  if(NOT QN_BUILD_TESTS)
    return()
  endif()
  # One executable per test file, so a unit's test files build and fail independently.
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_support.cpp)
  # Test helpers are compiled once per unit, into an archive, so that each
  # test program links only the helpers it uses.
  set(support)
  if(helpers)
    add_library(qn_${name}_test_support STATIC ${helpers})
    target_include_directories(qn_${name}_test_support PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(qn_${name}_test_support PRIVATE qn_${name} ${U_PRIVATE_DEPS} ${U_TEST_DEPS} GTest::gmock GTest::gtest)
    target_compile_definitions(qn_${name}_test_support PRIVATE QN_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    set(support qn_${name}_test_support)
  endif()
  file(GLOB unit_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB integration_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_itest.cpp)
  foreach(kind unit integration)
    foreach(test_src ${${kind}_tests})
      get_filename_component(stem ${test_src} NAME_WE)
      set(exe ${name}_${stem})
      add_executable(${exe} ${test_src})
      target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${exe} PRIVATE ${support} qn_${name} ${U_PRIVATE_DEPS} ${U_TEST_DEPS} GTest::gmock GTest::gtest_main)
      target_compile_definitions(${exe} PRIVATE QN_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
      gtest_discover_tests(${exe} PROPERTIES LABELS ${kind} ${QN_TEST_PROPERTIES_${exe}} DISCOVERY_TIMEOUT 60)
      set_property(GLOBAL APPEND PROPERTY QN_${kind}_TESTS ${exe})
    endforeach()
  endforeach()
endfunction()
