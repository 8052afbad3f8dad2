# Installs the selection tools' configuration file, which names the
# database directory, and makes that directory.  Run by "cmake --install"
# with optella_config, optella_database and optella_template set: at the
# prefix the build was configured for they are the configured paths; under
# another prefix (--prefix DIR) both go under it, so that nothing is written
# outside DIR.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL optella_configured_prefix)
    set(optella_config "${CMAKE_INSTALL_PREFIX}/etc/optella/optella.xml")
    set(optella_database "${CMAKE_INSTALL_PREFIX}/var/lib/optella")
endif()
cmake_path(GET optella_config PARENT_PATH config_dir)
cmake_path(GET optella_config FILENAME config_name)
set(staged "${optella_stage}/${config_name}")
configure_file("${optella_template}" "${staged}" @ONLY)
# file(INSTALL) puts DESTDIR in front, as the generated rules do.
file(INSTALL DESTINATION "${config_dir}" TYPE FILE FILES "${staged}")
file(INSTALL DESTINATION "${optella_database}" TYPE DIRECTORY FILES "")
