# Where `cmake --install` puts the product, relative to the prefix (default
# /usr/local): the bundle under lib/korvane/, the root jobs' systemd units in
# a folder systemd reads under the prefix, the front ends' desktop entries and
# icons under share/. The build tree lays out the same bundle, and the whole
# of it is installed, so whatever a folder places in the bundle is installed
# with it.
set(KR_INSTALL_BUNDLE_PARENT lib/korvane)
# Where the product's installer helper puts the daemon and its tools (the
# shared support folder; the same on every installation).
set(KR_SHARED_SUPPORT_DIR /var/lib/korvane)
set(KR_INSTALLED_BUNDLE ${CMAKE_INSTALL_PREFIX}/${KR_INSTALL_BUNDLE_PARENT}/Korvane.app)
set(KR_INSTALLED_SUPPORT_DIR ${KR_INSTALLED_BUNDLE}/Contents/SharedSupport)
set(KR_INSTALLED_FRONTEND_DIR ${KR_INSTALLED_BUNDLE}/Contents/MacOS)
set(KR_SYSTEMD_UNIT_DIR lib/systemd/system
    CACHE STRING "Folder for the root jobs' systemd units, relative to the prefix")
set(KR_INSTALLED_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/${KR_SYSTEMD_UNIT_DIR})
# The system's authority (polkit) reads action declarations from this one
# folder whatever the prefix, so the daemon's policy file goes there.
set(KR_POLKIT_ACTION_DIR /usr/share/polkit-1/actions
    CACHE PATH "Folder the system's authority reads its action files from")

install(DIRECTORY ${CMAKE_BINARY_DIR}/Korvane.app
        DESTINATION ${KR_INSTALL_BUNDLE_PARENT}
        USE_SOURCE_PERMISSIONS)

# The units every installation enables (the package's scripts enable and
# disable exactly these); filled by kr_install_system_units.
set_property(GLOBAL PROPERTY KR_ENABLED_UNITS "")
set_property(GLOBAL PROPERTY KR_SYSTEM_UNITS "")

# kr_install_system_units(<unit file> ... [ENABLE <unit name> ...])
# Installs systemd units of a root job into systemd's unit folder. The units
# named after ENABLE are enabled when the package is installed, as the
# product enables them when it installs the job itself.
function(kr_install_system_units)
    cmake_parse_arguments(ARG "" "" "ENABLE" ${ARGN})
    install(FILES ${ARG_UNPARSED_ARGUMENTS} DESTINATION ${KR_SYSTEMD_UNIT_DIR})
    foreach(unit IN LISTS ARG_UNPARSED_ARGUMENTS)
        get_filename_component(unit ${unit} NAME)
        set_property(GLOBAL APPEND PROPERTY KR_SYSTEM_UNITS ${unit})
    endforeach()
    set_property(GLOBAL APPEND PROPERTY KR_ENABLED_UNITS ${ARG_ENABLE})
endfunction()

# kr_install_desktop_entry(<entry>.desktop.in [ICONS <folder>])
# A front end's menu entry: the template may use @KR_INSTALLED_FRONTEND_DIR@
# (the installed bundle's MacOS folder) in Exec=. ICONS is a folder laid out
# as the hicolor theme (<size>/apps/<icon>.png, scalable/apps/<icon>.svg).
function(kr_install_desktop_entry template)
    cmake_parse_arguments(ARG "" "ICONS" "" ${ARGN})
    get_filename_component(name ${template} NAME)
    string(REGEX REPLACE "\\.in$" "" name ${name})
    configure_file(${template} ${CMAKE_BINARY_DIR}/share/applications/${name} @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/share/applications/${name} DESTINATION share/applications)
    if(ARG_ICONS)
        install(DIRECTORY ${ARG_ICONS}/ DESTINATION share/icons/hicolor)
    endif()
endfunction()
