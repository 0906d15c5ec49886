# Shared compile settings and helpers for the per-subsystem targets.

add_library(zorvi_warnings INTERFACE)
# Left out: g++ 12 reports Boost.Asio's inlined code when optimising, the type-erased executor's
# comparison as a null dereference and a coroutine frame's delete as mismatched with its
# allocation. The sanitizer build checks every delete against its allocation as it runs.
target_compile_options(zorvi_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Wunused -Woverloaded-virtual -Wformat=2
  -Wno-missing-field-initializers -Wno-mismatched-new-delete)

if(ZORVI_SANITIZE)
  # No vptr check: libstdc++ code inlined into WebKit's libraries (built without RTTI) resolves
  # to our instrumented copies and would be reported as a bad dynamic type.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
endif()
if(ZORVI_SANITIZE_THREAD)
  if(ZORVI_SANITIZE)
    message(FATAL_ERROR "ZORVI_SANITIZE and ZORVI_SANITIZE_THREAD cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# zorvi_library(<name> [DEPS <targets>...])
# Builds every .cpp in the calling folder and its subfolders into a static library
# zorvi_<name>; headers are included as "<name>/<file>.h" from src/.
function(zorvi_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ex}")
  endforeach()
  add_library(zorvi_${name} STATIC ${sources})
  target_include_directories(zorvi_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zorvi_${name} PUBLIC ${ARG_DEPS} PRIVATE zorvi_warnings)
endfunction()

# zorvi_tests(<name> [DEPS <targets>...])
# One GoogleTest binary per subsystem from every .cpp in the calling folder.
function(zorvi_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} zorvi_warnings GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(test_${name}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES LABELS ${name} ENVIRONMENT "ZORVI_BUILD_DIR=${PROJECT_BINARY_DIR};ZORVI_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()
