# The desktop backend (GTK 3, WebKitGTK 4.1 and the desktop's services), built into
# zorvi_platform. Only src/platform/desktop/ (and the benchmarks' minimal WebKitGTK program) see
# these libraries' headers.
pkg_check_modules(ZORVI_DESKTOP_LIBS REQUIRED IMPORTED_TARGET GLOBAL
  gtk+-3.0
  webkit2gtk-4.1
  ayatana-appindicator3-0.1
  libnotify
  x11
  xi
  libsecret-1)

file(GLOB_RECURSE zorvi_desktop_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/desktop/*.cpp)
target_sources(zorvi_platform PRIVATE ${zorvi_desktop_sources})
target_link_libraries(zorvi_platform PRIVATE PkgConfig::ZORVI_DESKTOP_LIBS)
target_compile_definitions(zorvi_platform PUBLIC ZORVI_HAVE_DESKTOP=1)

# The desktop benchmarks start programs on a virtual desktop with the tests' session helper; the
# minimal WebKitGTK program they compare against needs the toolkit and the asset table itself.
# bench/ is added after this file runs, hence the deferred call.
function(_zorvi_wire_desktop_bench)
  foreach(name desktop_startup desktop_command_round_trip)
    if(TARGET bench_${name})
      target_sources(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/desktop/desktop_session.cpp)
      target_compile_definitions(bench_${name} PRIVATE
        ZORVI_DESKTOP_CLIENT="$<TARGET_FILE:zorvi-desktop>"
        ZORVI_MINIMAL_WEBKIT="$<TARGET_FILE:bench_desktop_minimal_webkit>")
      add_dependencies(bench_${name} zorvi-desktop bench_desktop_minimal_webkit)
    endif()
  endforeach()
  if(TARGET bench_desktop_minimal_webkit)
    target_link_libraries(bench_desktop_minimal_webkit PRIVATE PkgConfig::ZORVI_DESKTOP_LIBS zorvi_frontend_assets)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _zorvi_wire_desktop_bench)

# Meeting capture records through the PulseAudio client library (PipeWire's Pulse server too);
# keep-awake holds logind inhibitors, whose file descriptors arrive through GIO's Unix fd lists.
pkg_check_modules(ZORVI_PULSE REQUIRED IMPORTED_TARGET GLOBAL libpulse gio-unix-2.0)
target_link_libraries(zorvi_platform PRIVATE PkgConfig::ZORVI_PULSE)
