# Compares the libraries the client opens on first use (base::SharedLibrary and
# base::LoadedLibrary, whose names the shared-library scan cannot see) with the list the
# package's Depends is made from, so that none is forgotten and none stays listed when the code
# no longer opens it. Where dpkg is at hand it also checks that each listed package is the one
# that holds the library.
#   cmake -DSOURCE_DIR=<repository> -DLISTED=<soname=package,...> -DICU_MAJOR=<n>
#         [-DLIBRARY_DIR=<multiarch library folder>] -P check_loaded_libraries.cmake
cmake_minimum_required(VERSION 3.25)
foreach(required SOURCE_DIR LISTED ICU_MAJOR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "check_loaded_libraries: ${required} is not given")
  endif()
endforeach()

string(REPLACE "," ";" LISTED "${LISTED}")
file(GLOB_RECURSE sources "${SOURCE_DIR}/src/*.cpp" "${SOURCE_DIR}/src/*.h")
set(opened)
set(unreadable)
foreach(source IN LISTS sources)
  file(READ "${source}" text)
  # A construction: `SharedLibrary name{...}` or `LoadedLibrary<Table>(...`, up to its first
  # argument's end.
  string(REGEX MATCHALL "SharedLibrary [A-Za-z_][A-Za-z0-9_]* *{[^,;}]*|LoadedLibrary<[A-Za-z0-9_:]+> *\\([^,;)]*\\)?[^,;]*"
         constructions "${text}")
  foreach(construction IN LISTS constructions)
    if(construction MATCHES "\"(lib[A-Za-z0-9_+-]+\\.so\\.)\" *\\+ *std::to_string\\(U_ICU_VERSION_MAJOR_NUM\\)")
      list(APPEND opened "${CMAKE_MATCH_1}${ICU_MAJOR}")
    elseif(construction MATCHES "\"(lib[A-Za-z0-9_+-]+\\.so(\\.[0-9]+)*)\"")
      list(APPEND opened "${CMAKE_MATCH_1}")
    else()
      file(RELATIVE_PATH where "${SOURCE_DIR}" "${source}")
      list(APPEND unreadable "${where}: ${construction}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES opened)
list(SORT opened)

set(listed_names)
foreach(entry IN LISTS LISTED)
  string(REGEX REPLACE "=.*" "" soname "${entry}")
  list(APPEND listed_names "${soname}")
endforeach()
list(SORT listed_names)

set(faults)
foreach(line IN LISTS unreadable)
  list(APPEND faults "a library is opened by a name this check cannot read (give it as a literal): ${line}")
endforeach()
foreach(soname IN LISTS opened)
  if(NOT soname IN_LIST listed_names)
    list(APPEND faults "${soname} is opened on first use but missing from ZORVI_PACKAGE_LOADED_LIBRARIES")
  endif()
endforeach()
foreach(soname IN LISTS listed_names)
  if(NOT soname IN_LIST opened)
    list(APPEND faults "${soname} is in ZORVI_PACKAGE_LOADED_LIBRARIES but the code no longer opens it")
  endif()
endforeach()

find_program(dpkg_query dpkg-query)
if(dpkg_query AND DEFINED LIBRARY_DIR)
  foreach(entry IN LISTS LISTED)
    string(REGEX REPLACE "=.*" "" soname "${entry}")
    string(REGEX REPLACE ".*=" "" package "${entry}")
    # Packages that predate the merged /usr list their files under /lib.
    string(REGEX REPLACE "^/usr/lib/" "/lib/" unmerged "${LIBRARY_DIR}/${soname}")
    foreach(path "${LIBRARY_DIR}/${soname}" "${unmerged}")
      execute_process(COMMAND ${dpkg_query} -S "${path}" OUTPUT_VARIABLE owner ERROR_QUIET
                      RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(status EQUAL 0)
        break()
      endif()
    endforeach()
    string(REGEX REPLACE "[:,].*" "" owner "${owner}")
    if(NOT status EQUAL 0)
      list(APPEND faults "${LIBRARY_DIR}/${soname} belongs to no installed package")
    elseif(NOT owner STREQUAL package)
      list(APPEND faults "${soname} belongs to ${owner}, not to ${package}")
    endif()
  endforeach()
endif()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "The package's list of libraries opened on first use is wrong:\n  ${text}")
endif()
list(JOIN opened ", " text)
message(STATUS "Libraries opened on first use, all in the package's Depends: ${text}")
