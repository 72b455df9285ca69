# The Debian package (`cpack -G DEB` in the build folder) holds what
# `cmake --install` lays out, under the same prefix, so the units' paths
# into the bundle hold in the package too. Its scripts enable only the units
# kr_install_system_units marks (the installer helper's socket), and undo
# that on removal; the product installs the daemon itself.
set(KR_PACKAGE_MAINTAINER "Korvane maintainers <root@localhost>"
    CACHE STRING "Maintainer field of the Debian package")

get_property(KR_ENABLED_UNITS GLOBAL PROPERTY KR_ENABLED_UNITS)
get_property(KR_SYSTEM_UNITS GLOBAL PROPERTY KR_SYSTEM_UNITS)
list(JOIN KR_ENABLED_UNITS " " KR_ENABLED_UNITS)
list(JOIN KR_SYSTEM_UNITS " " KR_SYSTEM_UNITS)
set(kr_scripts)
foreach(script postinst prerm postrm)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/package/${script}.in
                   ${CMAKE_BINARY_DIR}/package/${script} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    list(APPEND kr_scripts ${CMAKE_BINARY_DIR}/package/${script})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VENDOR Quenmoor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Disk-maintenance suite")
set(CPACK_PACKAGE_DESCRIPTION
    "Drive and volume information with S.M.A.R.T., verify and repair, surface scan, benchmarks, HFS+ defragment, repartitioning, duplication, secure erase and space recovery.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KR_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${kr_scripts})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
