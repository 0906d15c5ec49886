# The desktop backend (GTK 3, WebKitGTK 4.1 and the desktop's services). It is built twice from
# one set of objects: as the module zorvi_desktop_backend.so, which the executable loads only
# when it opens a desktop (a headless run maps none of these libraries), and as a static library
# for the tests that drive the backend inside their own process. Only src/platform/desktop/ (and
# the benchmarks' minimal WebKitGTK program) see these libraries' headers.
pkg_check_modules(ZORVI_DESKTOP_LIBS REQUIRED IMPORTED_TARGET GLOBAL
  gtk+-3.0
  webkit2gtk-4.1
  ayatana-appindicator3-0.1
  libnotify
  x11
  xi
  libsecret-1)
# Meeting capture records through the PulseAudio client library (PipeWire's Pulse server too),
# opened on first use: only its headers are built against. Keep-awake holds logind inhibitors,
# whose file descriptors arrive through GIO's Unix fd lists.
pkg_check_modules(ZORVI_PULSE_HEADERS REQUIRED libpulse)
pkg_check_modules(ZORVI_PULSE REQUIRED IMPORTED_TARGET GLOBAL gio-unix-2.0)

target_compile_definitions(zorvi_platform PUBLIC ZORVI_HAVE_DESKTOP=1)
target_link_libraries(zorvi_platform PRIVATE ${CMAKE_DL_LIBS})

file(GLOB_RECURSE zorvi_desktop_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/desktop/*.cpp)
add_library(zorvi_desktop_objects OBJECT ${zorvi_desktop_sources})
# Headers and definitions only: the objects' references into the rest of the program resolve
# against the executable that loads them (or the test that links them), never a second copy.
target_link_libraries(zorvi_desktop_objects PRIVATE zorvi_platform PkgConfig::ZORVI_DESKTOP_LIBS PkgConfig::ZORVI_PULSE
                      zorvi_warnings)
if(ZORVI_PULSE_HEADERS_INCLUDE_DIRS)
  target_include_directories(zorvi_desktop_objects SYSTEM PRIVATE ${ZORVI_PULSE_HEADERS_INCLUDE_DIRS})
endif()

add_library(zorvi_desktop_backend MODULE $<TARGET_OBJECTS:zorvi_desktop_objects>)
target_link_libraries(zorvi_desktop_backend PRIVATE PkgConfig::ZORVI_DESKTOP_LIBS PkgConfig::ZORVI_PULSE)
# Next to the executable, where it looks for it.
set_target_properties(zorvi_desktop_backend PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
zorvi_order_startup(zorvi_desktop_backend ${PROJECT_SOURCE_DIR}/src/platform/desktop/startup-order.txt)

add_library(zorvi_desktop_backend_static STATIC $<TARGET_OBJECTS:zorvi_desktop_objects>)
target_link_libraries(zorvi_desktop_backend_static PUBLIC zorvi_platform PkgConfig::ZORVI_DESKTOP_LIBS
                      PkgConfig::ZORVI_PULSE)
# The loader finds a linked-in backend by its entry point, which nothing else references.
target_link_options(zorvi_desktop_backend_static INTERFACE "LINKER:--undefined=zorvi_desktop_backend_v1")

# The executable exports to the module what the module binds to, and no more: every name in the
# module's dynamic table, which the linker exports where the executable defines it. That covers
# the module's calls into the program and the copies of inline and template code both hold, whose
# statics (asio's service ids, ...) must be one; the rest of the program's names stay out of the
# loaded tables, and the crash and hang reports name its frames from its symbol table instead.
# The executable holds every object of the libraries the module builds on, used by itself or not.
set(_zorvi_desktop_exports_script [=[
# Writes the linker's dynamic list of the names in MODULE's dynamic table into OUT, touching OUT
# only when the list changed, so that a rebuilt module relinks the executable only then.
execute_process(COMMAND ${NM} -D --format=posix ${MODULE} OUTPUT_VARIABLE table COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[^\n]+" lines "${table}")
set(names)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "[ @].*" "" name "${line}")
  list(APPEND names "${name}")
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
set(text "{\n")
foreach(name IN LISTS names)
  string(APPEND text "  \"${name}\";\n")
endforeach()
string(APPEND text "};\n")
file(WRITE ${OUT}.new "${text}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
]=])
file(WRITE ${PROJECT_BINARY_DIR}/zorvi_desktop_exports.cmake "${_zorvi_desktop_exports_script}")

function(_zorvi_wire_desktop_module)
  if(NOT TARGET zorvi-desktop)
    return()
  endif()
  set(exports ${PROJECT_BINARY_DIR}/zorvi_desktop_exports.list)
  set(script ${PROJECT_BINARY_DIR}/zorvi_desktop_exports.cmake)
  add_custom_command(
    OUTPUT ${exports}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DMODULE=$<TARGET_FILE:zorvi_desktop_backend> -DOUT=${exports}
            -P ${script}
    DEPENDS zorvi_desktop_backend ${script}
    COMMENT "Listing what the executable exports to the desktop module"
    VERBATIM)
  add_custom_target(zorvi_desktop_exports DEPENDS ${exports})
  add_dependencies(zorvi-desktop zorvi_desktop_exports)
  target_link_options(zorvi-desktop PRIVATE "LINKER:--dynamic-list=${exports}")
  set_property(TARGET zorvi-desktop APPEND PROPERTY LINK_DEPENDS ${exports})
  target_link_options(zorvi-desktop PRIVATE "LINKER:--whole-archive" $<TARGET_FILE:zorvi_platform>
                      $<TARGET_FILE:zorvi_context> $<TARGET_FILE:zorvi_base> "LINKER:--no-whole-archive")
  add_dependencies(zorvi-desktop zorvi_desktop_backend)
  # Tests that run the desktop's own services in their process (keep-awake, audio capture, the
  # credential store) link the backend in.
  foreach(t test_desktop test_meetings test_accounts)
    if(TARGET ${t})
      target_link_libraries(${t} PRIVATE zorvi_desktop_backend_static)
    endif()
  endforeach()
endfunction()

# The desktop benchmarks start programs on a virtual desktop with the tests' session helper; the
# minimal WebKitGTK program they compare against needs the toolkit and the asset table itself.
# bench/ is added after this file runs, hence the deferred calls.
function(_zorvi_wire_desktop_bench)
  foreach(name desktop_startup desktop_command_round_trip)
    if(TARGET bench_${name})
      target_sources(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/desktop/desktop_session.cpp)
      target_compile_definitions(bench_${name} PRIVATE
        ZORVI_DESKTOP_CLIENT="$<TARGET_FILE:zorvi-desktop>"
        ZORVI_MINIMAL_WEBKIT="$<TARGET_FILE:bench_desktop_minimal_webkit>"
        ZORVI_IPC_ECHO="$<TARGET_FILE:bench_desktop_ipc_echo>"
        ZORVI_JSON_LINES="$<TARGET_FILE:bench_headless_json_lines>")
      add_dependencies(bench_${name} zorvi-desktop bench_desktop_minimal_webkit bench_desktop_ipc_echo
                       bench_headless_json_lines)
    endif()
  endforeach()
  if(TARGET bench_desktop_minimal_webkit)
    target_link_libraries(bench_desktop_minimal_webkit PRIVATE PkgConfig::ZORVI_DESKTOP_LIBS zorvi_frontend_assets)
  endif()
  # Our backend, linked in, with an echo command.
  if(TARGET bench_desktop_ipc_echo)
    target_link_libraries(bench_desktop_ipc_echo PRIVATE zorvi_desktop_backend_static zorvi_frontend_assets)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _zorvi_wire_desktop_module)
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _zorvi_wire_desktop_bench)
