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
install(FILES "${ONNXRUNTIME_LIBRARY_REAL}" DESTINATION "${_runtime_dir}" RENAME libonnxruntime.so.1)
install(DIRECTORY data/ DESTINATION "${_data_dir}")
