# The Debian package: whatever the install rules put under the prefix, installed in /usr.
# Its dependencies are the shared libraries the programs link (dpkg-shlibdeps), the player, and
# libcurl, which the programs open only when they download (dpkg-shlibdeps cannot see it).
file(STRINGS ${PROJECT_SOURCE_DIR}/resources/.version TOLVEX_VERSION LIMIT_COUNT 1)
string(STRIP "${TOLVEX_VERSION}" TOLVEX_VERSION)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvex)
set(CPACK_PACKAGE_VERSION ${TOLVEX_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Tolvex developers <developers@tolvex.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "UPnP/DLNA media receiver that plays through mpv")
set(CPACK_PACKAGE_DESCRIPTION
    "Tolvex announces this computer on the local network as a UPnP AV / DLNA
MediaRenderer, so that the DLNA or UPnP app of a phone, a tablet or another
computer can cast videos, music and pictures to it. The media plays in mpv,
which Tolvex starts and drives over mpv's JSON IPC; control points keep
control of play, pause, seek, stop, volume and mute and follow the state
through UPnP events.
.
tolvex-cli runs the receiver headless, also as a systemd user service.")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${TOLVEX_MANUFACTURER_URL})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "mpv, libcurl4")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
