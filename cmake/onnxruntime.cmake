# Imports ONNX Runtime as the target onnxruntime::onnxruntime.
# By default the pinned CPU runtime is fetched into a cache folder outside the source tree
# (scripts/fetch-onnxruntime.sh); SORRELCUT_ONNXRUNTIME_DIR points the build at another one.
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
get_filename_component(ONNXRUNTIME_LIBRARY_REAL "${ONNXRUNTIME_LIBRARY}" REALPATH)

add_library(onnxruntime::onnxruntime SHARED IMPORTED)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${ONNXRUNTIME_LIBRARY}"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${ONNXRUNTIME_INCLUDE_DIR}")
message(STATUS "ONNX Runtime: ${ONNXRUNTIME_LIBRARY_REAL}")
