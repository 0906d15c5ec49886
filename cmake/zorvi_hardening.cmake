# The hardening Debian builds its own packages with, as dpkg-buildflags gives it on this machine:
# _FORTIFY_SOURCE=2, the strong stack protector, format-string errors, full RELRO with BIND_NOW,
# and position-independent executables. Its -O2 stands in for the build type's optimisation; its
# -g is left out, as the package carries no debug information.
option(ZORVI_DEBIAN_HARDENING "Build with the compile and link flags of Debian's own packages" OFF)
if(NOT ZORVI_DEBIAN_HARDENING)
  return()
endif()

find_program(ZORVI_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${ZORVI_DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE flags
    OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(REMOVE_ITEM flags -g)
  list(JOIN flags " " ZORVI_DEB_${kind})
endforeach()

foreach(needed "-D_FORTIFY_SOURCE=2" "-fstack-protector-strong")
  if(NOT "${ZORVI_DEB_CPPFLAGS} ${ZORVI_DEB_CXXFLAGS}" MATCHES "${needed}")
    message(FATAL_ERROR "dpkg-buildflags gives no ${needed}")
  endif()
endforeach()
foreach(needed "-z,relro" "-z,now")
  if(NOT ZORVI_DEB_LDFLAGS MATCHES "${needed}")
    message(FATAL_ERROR "dpkg-buildflags gives no -Wl,${needed}")
  endif()
endforeach()

string(APPEND CMAKE_C_FLAGS " ${ZORVI_DEB_CPPFLAGS} ${ZORVI_DEB_CFLAGS}")
string(APPEND CMAKE_CXX_FLAGS " ${ZORVI_DEB_CPPFLAGS} ${ZORVI_DEB_CXXFLAGS}")
foreach(kind EXE SHARED MODULE)
  string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${ZORVI_DEB_LDFLAGS}")
endforeach()
# dpkg-buildflags' -O2 is the optimisation.
set(CMAKE_C_FLAGS_RELEASE "-DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-DNDEBUG")

include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
