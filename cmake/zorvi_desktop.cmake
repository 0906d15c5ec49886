# The desktop backend (GTK 3, WebKitGTK 4.1 and the desktop's services), built into
# zorvi_platform. Only src/platform/desktop/ sees these libraries' headers.
pkg_check_modules(ZORVI_DESKTOP_LIBS REQUIRED IMPORTED_TARGET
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
