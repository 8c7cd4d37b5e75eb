# Lays the plug-in out where OBS Studio on Linux looks for it.
#   user:   cmake --install build --prefix ~/.config/obs-studio/plugins
#           -> obs-sorrelcut/bin/64bit/obs-sorrelcut.so, obs-sorrelcut/data/...
#   system: cmake --install build --prefix /usr
#           -> lib/<arch>/obs-plugins/obs-sorrelcut.so, share/obs/obs-plugins/obs-sorrelcut/...
# The runtime library goes beside the plug-in (user) or into a folder of its own next to it
# (system, so the host does not mistake it for a plug-in); the $ORIGIN rpath finds it either way.
include(GNUInstallDirs)
if(SORRELCUT_INSTALL_LAYOUT STREQUAL "system")
  set(_plugin_dir "${CMAKE_INSTALL_LIBDIR}/obs-plugins")
  set(_runtime_dir "${_plugin_dir}/obs-sorrelcut")
  set(_data_dir "${CMAKE_INSTALL_DATAROOTDIR}/obs/obs-plugins/obs-sorrelcut")
else()
  set(_plugin_dir "obs-sorrelcut/bin/64bit")
  set(_runtime_dir "${_plugin_dir}")
  set(_data_dir "obs-sorrelcut/data")
endif()

install(TARGETS obs-sorrelcut LIBRARY DESTINATION "${_plugin_dir}")
# The system's runtime stays where its package put it.
if(NOT SORRELCUT_SYSTEM_ONNXRUNTIME)
  install(FILES "${ONNXRUNTIME_LIBRARY_REAL}" DESTINATION "${_runtime_dir}" RENAME libonnxruntime.so.1)
endif()
install(DIRECTORY data/ DESTINATION "${_data_dir}")

# The Debian package (tools/make_deb.sh) takes its files from the component "deb", laid out as
# Debian's OBS Studio expects them under the prefix /usr whatever the layout above; a plain
# `cmake --install` leaves the component out. Only the networks named in the section headings of
# data/models/NOTICE (a line underlined with dashes) go into the package: a file dropped into
# data/models/ by hand is not ours to redistribute, and a named one that is missing fails.
set(_deb_plugin_dir "lib/${CMAKE_LIBRARY_ARCHITECTURE}/obs-plugins")
set(_deb_data_dir "share/obs/obs-plugins/obs-sorrelcut")
install(TARGETS obs-sorrelcut LIBRARY DESTINATION "${_deb_plugin_dir}" COMPONENT deb EXCLUDE_FROM_ALL)
if(NOT SORRELCUT_SYSTEM_ONNXRUNTIME)
  install(FILES "${ONNXRUNTIME_LIBRARY_REAL}" DESTINATION "${_deb_plugin_dir}/obs-sorrelcut"
    RENAME libonnxruntime.so.1 COMPONENT deb EXCLUDE_FROM_ALL)
endif()
install(DIRECTORY data/ DESTINATION "${_deb_data_dir}" COMPONENT deb EXCLUDE_FROM_ALL
  PATTERN "*.onnx" EXCLUDE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/data/models/NOTICE)
file(READ ${PROJECT_SOURCE_DIR}/data/models/NOTICE _notice)
string(REGEX MATCHALL "[^\n]*\n--+\n" _headings "${_notice}")
string(REGEX MATCHALL "[A-Za-z0-9_.-]+\\.onnx" _deb_networks "${_headings}")
list(REMOVE_DUPLICATES _deb_networks)
list(TRANSFORM _deb_networks PREPEND "${PROJECT_SOURCE_DIR}/data/models/")
install(FILES ${_deb_networks} DESTINATION "${_deb_data_dir}/models" COMPONENT deb EXCLUDE_FROM_ALL)
