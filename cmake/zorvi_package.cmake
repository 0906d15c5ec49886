# Install rules and the Debian package (`make package`, CPack's DEB generator). The package's
# own files live in packaging/.
include(GNUInstallDirs)

set(ZORVI_DESKTOP_ID "com.kandro.desktop")  # the identifier: launcher entry, icon, window class
set(ZORVI_PRODUCT_NAME "Zorvi")
set(ZORVI_EXECUTABLE_NAME "zorvi-desktop")
set(ZORVI_INSTALL_STEP_ARGUMENT "--install-update")
# A private library folder, not the multiarch one: nothing but the executable loads the module.
set(ZORVI_MODULE_INSTALL_DIR "lib/zorvi-desktop")
set(ZORVI_INSTALLED_EXECUTABLE "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${ZORVI_EXECUTABLE_NAME}")
# The embedded icon is drawn at 32 by 32; the theme gets it at that size only, never scaled up.
set(ZORVI_ICON_SIZE 32)

# Libraries the client opens on first use (base::SharedLibrary, base::LoadedLibrary). The
# shared-library scan cannot see them, so the package depends on them by hand;
# packaging/check_loaded_libraries.cmake holds this list against the code.
set(ZORVI_PACKAGE_LOADED_LIBRARIES
    "libcurl.so.4=libcurl4"
    "libcrypto.so.3=libssl3"
    "libssl.so.3=libssl3"
    "libpcre2-8.so.0=libpcre2-8-0"
    "libpng16.so.16=libpng16-16"
    "libbrotlidec.so.1=libbrotli1"
    "libicuuc.so.72=libicu72"
    "libpulse.so.0=libpulse0")
list(JOIN ZORVI_PACKAGE_LOADED_LIBRARIES "," zorvi_loaded_libraries)
pkg_check_modules(ZORVI_PACKAGE_ICU QUIET icu-uc)
string(REGEX MATCH "^[0-9]+" ZORVI_ICU_MAJOR "${ZORVI_PACKAGE_ICU_VERSION}")
set(ZORVI_LOADED_LIBRARIES_CHECK
    ${CMAKE_COMMAND} "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}" "-DLISTED=${zorvi_loaded_libraries}"
    "-DICU_MAJOR=${ZORVI_ICU_MAJOR}" "-DLIBRARY_DIR=/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}"
    -P ${PROJECT_SOURCE_DIR}/packaging/check_loaded_libraries.cmake)

# The executable finds the module beside itself (a build tree) or in its private folder.
file(RELATIVE_PATH zorvi_module_from_bin "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${ZORVI_MODULE_INSTALL_DIR}")
set_property(SOURCE ${PROJECT_SOURCE_DIR}/src/platform/desktop_backend.cpp DIRECTORY ${PROJECT_SOURCE_DIR}/src/platform
             APPEND PROPERTY COMPILE_DEFINITIONS "ZORVI_INSTALLED_MODULE_DIR=\"${zorvi_module_from_bin}\"")

set(zorvi_package_dir ${PROJECT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/com.kandro.desktop.desktop.in
               ${zorvi_package_dir}/${ZORVI_DESKTOP_ID}.desktop @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/com.kandro.desktop.policy.in
               ${zorvi_package_dir}/${ZORVI_DESKTOP_ID}.policy @ONLY)

add_executable(zorvi_icon_png ${PROJECT_SOURCE_DIR}/packaging/icon_png.cpp)
target_link_libraries(zorvi_icon_png PRIVATE PNG::PNG zorvi_warnings)
add_custom_command(
  OUTPUT ${zorvi_package_dir}/${ZORVI_DESKTOP_ID}.png
  COMMAND zorvi_icon_gen ${zorvi_package_dir}/icon_pixels.cpp ${zorvi_package_dir}/icon.rgba
  COMMAND zorvi_icon_png ${zorvi_package_dir}/icon.rgba ${ZORVI_ICON_SIZE} ${zorvi_package_dir}/${ZORVI_DESKTOP_ID}.png
  DEPENDS zorvi_icon_gen zorvi_icon_png
  COMMENT "Writing the launcher icon"
  VERBATIM)
add_custom_target(zorvi_launcher_icon ALL DEPENDS ${zorvi_package_dir}/${ZORVI_DESKTOP_ID}.png)

# Crash records and error reports name the executable's frames from its symbol table, so a
# stripped install (the package's) keeps it: the executable loses only debugging sections. CMake's
# own strip of an installed target would take the table too, hence a plain program install.
install(PROGRAMS $<TARGET_FILE:zorvi-desktop> DESTINATION ${CMAKE_INSTALL_BINDIR})
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${ZORVI_EXECUTABLE_NAME}\"
                  COMMAND_ERROR_IS_FATAL ANY)
endif()")
if(TARGET zorvi_desktop_backend)
  install(TARGETS zorvi_desktop_backend LIBRARY DESTINATION ${ZORVI_MODULE_INSTALL_DIR})
endif()
install(FILES ${zorvi_package_dir}/${ZORVI_DESKTOP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${zorvi_package_dir}/${ZORVI_DESKTOP_ID}.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${ZORVI_ICON_SIZE}x${ZORVI_ICON_SIZE}/apps)
install(FILES ${zorvi_package_dir}/${ZORVI_DESKTOP_ID}.policy DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions)

# The package: zorvi-desktop_<version>_amd64.deb, its version the client's own.
set(zorvi_depends)
foreach(entry IN LISTS ZORVI_PACKAGE_LOADED_LIBRARIES)
  string(REGEX REPLACE ".*=" "" package "${entry}")
  list(APPEND zorvi_depends "${package}")
endforeach()
list(REMOVE_DUPLICATES zorvi_depends)
# The release channel's installer runs through pkexec.
list(APPEND zorvi_depends pkexec)
list(JOIN zorvi_depends ", " zorvi_depends)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorvi-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Kandro)
set(CPACK_PACKAGE_CONTACT "Kandro <desktop@kandro.ai>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Zorvi's desktop client")
set(CPACK_PACKAGE_DESCRIPTION
    "The native side of Zorvi's desktop client: a shell that opens webview windows on the embedded front end.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# The module is stripped in full (its names are in its dynamic table); see the executable's install.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The desktop module's own libraries come from the scan; the executable links only the C and
# C++ runtimes.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${zorvi_depends}")
# The agent browser runs on Node.js.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS nodejs)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# cpack refuses to package while the list of loaded libraries and the code disagree.
set(zorvi_check_script ${zorvi_package_dir}/check_loaded_libraries_before_packaging.cmake)
list(JOIN ZORVI_LOADED_LIBRARIES_CHECK "\" \"" zorvi_check_arguments)
file(WRITE ${zorvi_check_script}
     "execute_process(COMMAND \"${zorvi_check_arguments}\" RESULT_VARIABLE status)\n"
     "if(NOT status EQUAL 0)\n  message(FATAL_ERROR \"the package's Depends miss a library the code opens\")\nendif()\n")
set(CPACK_PRE_BUILD_SCRIPTS ${zorvi_check_script})
include(CPack)
