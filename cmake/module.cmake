# quorvex_module(<name> [DEPS <libs...>])
# One static library per source directory: src/<name>/*.cpp becomes q_<name>.
function(quorvex_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_library(q_${name} STATIC ${srcs})
  # Quote-only include paths: src/debug must not shadow libstdc++'s <debug/...>.
  target_compile_options(q_${name} PUBLIC "SHELL:-iquote ${PROJECT_SOURCE_DIR}/src"
                         "SHELL:-iquote ${PROJECT_BINARY_DIR}/generated")
  target_link_libraries(q_${name} PUBLIC ${M_DEPS})
endfunction()

# quorvex_test(<module> [DEPS <libs...>])
# tests/<module>/*_test.cpp become one GoogleTest executable test_<module>.
function(quorvex_test name)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT srcs OR NOT TARGET q_${name})
    return()
  endif()
  add_executable(test_${name} ${srcs})
  target_compile_options(test_${name} PRIVATE "SHELL:-iquote ${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(test_${name} PRIVATE q_${name} ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    QUORVEX_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/${name}/testdata"
    QUORVEX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${name} COMMAND test_${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()
