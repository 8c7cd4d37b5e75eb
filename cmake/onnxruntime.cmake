# Imports ONNX Runtime as the target onnxruntime::onnxruntime, and sets
#   ONNXRUNTIME_LIBRARY_REAL  the library file
#   ONNXRUNTIME_SONAME        the name the loader looks for (libonnxruntime.so.1 for the runtime
#                             of the runtime's own releases, libonnxruntime.so.1.N for Debian's)
#   ONNXRUNTIME_SYMBOL_VERSION  the version node of its entry point OrtGetApiBase (VERS_1.29.0,
#                             VERS_1.21, ...)
# By default the pinned CPU runtime is fetched into a cache folder outside the source tree
# (scripts/fetch-onnxruntime.sh); SORRELCUT_ONNXRUNTIME_DIR points the build at another one, and
# SORRELCUT_SYSTEM_ONNXRUNTIME at the system's own (Debian 13 and later: libonnxruntime-dev, with
# its headers in /usr/include/onnxruntime and the library in the multiarch folder).
if(SORRELCUT_SYSTEM_ONNXRUNTIME AND SORRELCUT_ONNXRUNTIME_DIR)
  message(FATAL_ERROR "SORRELCUT_SYSTEM_ONNXRUNTIME and SORRELCUT_ONNXRUNTIME_DIR both choose a "
    "runtime: set one of them")
endif()

# A build folder that changes its choice looks for the headers and the library again.
if(SORRELCUT_SYSTEM_ONNXRUNTIME)
  set(_ort_choice "system")
else()
  set(_ort_choice "folder")
endif()
if(DEFINED _SORRELCUT_ONNXRUNTIME_CHOICE AND NOT _SORRELCUT_ONNXRUNTIME_CHOICE STREQUAL _ort_choice)
  unset(ONNXRUNTIME_INCLUDE_DIR CACHE)
  unset(ONNXRUNTIME_LIBRARY CACHE)
endif()
set(_SORRELCUT_ONNXRUNTIME_CHOICE "${_ort_choice}" CACHE INTERNAL "")

if(SORRELCUT_SYSTEM_ONNXRUNTIME)
  find_path(ONNXRUNTIME_INCLUDE_DIR onnxruntime_cxx_api.h PATH_SUFFIXES onnxruntime)
  find_library(ONNXRUNTIME_LIBRARY NAMES onnxruntime)
  if(NOT ONNXRUNTIME_INCLUDE_DIR OR NOT ONNXRUNTIME_LIBRARY)
    message(FATAL_ERROR "SORRELCUT_SYSTEM_ONNXRUNTIME: no ONNX Runtime in the system's folders "
      "(headers ${ONNXRUNTIME_INCLUDE_DIR}, library ${ONNXRUNTIME_LIBRARY}); on Debian 13 and "
      "later: apt install libonnxruntime-dev")
  endif()
else()
  if(NOT SORRELCUT_ONNXRUNTIME_DIR)
    execute_process(
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/fetch-onnxruntime.sh
      OUTPUT_VARIABLE _ort_output
      RESULT_VARIABLE _ort_result
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT _ort_result EQUAL 0)
      message(FATAL_ERROR "Fetching ONNX Runtime failed; set SORRELCUT_ONNXRUNTIME_DIR to an installed runtime")
    endif()
    string(REGEX REPLACE ".*\n" "" _ort_dir "${_ort_output}")
    set(SORRELCUT_ONNXRUNTIME_DIR "${_ort_dir}" CACHE PATH "An installed ONNX Runtime" FORCE)
  endif()
  find_path(ONNXRUNTIME_INCLUDE_DIR onnxruntime_cxx_api.h
    PATHS ${SORRELCUT_ONNXRUNTIME_DIR}/include ${SORRELCUT_ONNXRUNTIME_DIR}/include/onnxruntime
    NO_DEFAULT_PATH REQUIRED)
  find_library(ONNXRUNTIME_LIBRARY NAMES libonnxruntime.so.1 onnxruntime
    PATHS ${SORRELCUT_ONNXRUNTIME_DIR}/lib NO_DEFAULT_PATH REQUIRED)
endif()
get_filename_component(ONNXRUNTIME_LIBRARY_REAL "${ONNXRUNTIME_LIBRARY}" REALPATH)

if(NOT CMAKE_OBJDUMP)
  message(FATAL_ERROR "objdump (binutils) is needed to read the soname of ${ONNXRUNTIME_LIBRARY_REAL}")
endif()
execute_process(COMMAND ${CMAKE_OBJDUMP} -p -T "${ONNXRUNTIME_LIBRARY_REAL}"
  OUTPUT_VARIABLE _ort_headers RESULT_VARIABLE _ort_result ERROR_QUIET)
if(NOT _ort_result EQUAL 0 OR NOT _ort_headers MATCHES "SONAME +(libonnxruntime[^ \t\r\n]*)")
  message(FATAL_ERROR "${ONNXRUNTIME_LIBRARY_REAL} names itself no libonnxruntime (soname)")
endif()
set(ONNXRUNTIME_SONAME "${CMAKE_MATCH_1}")
if(NOT _ort_headers MATCHES "[ \t]\\(?(VERS_[^ \t\r\n)]+)\\)?[ \t]+OrtGetApiBase[\r\n]")
  message(FATAL_ERROR "${ONNXRUNTIME_LIBRARY_REAL} exports no versioned OrtGetApiBase")
endif()
set(ONNXRUNTIME_SYMBOL_VERSION "${CMAKE_MATCH_1}")

add_library(onnxruntime::onnxruntime SHARED IMPORTED)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${ONNXRUNTIME_LIBRARY}"
  IMPORTED_SONAME "${ONNXRUNTIME_SONAME}"
  INTERFACE_INCLUDE_DIRECTORIES "${ONNXRUNTIME_INCLUDE_DIR}")
message(STATUS "ONNX Runtime: ${ONNXRUNTIME_LIBRARY_REAL} (${ONNXRUNTIME_SONAME}, ${ONNXRUNTIME_SYMBOL_VERSION})")
