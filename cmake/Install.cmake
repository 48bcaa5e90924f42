# What `cmake --install` puts in place (under CMAKE_INSTALL_PREFIX, /usr/local by default, and DESTDIR),
# and the Debian package that `cpack -G DEB` makes of the same files, under /usr.
include(GNUInstallDirs)

# The application with its mount helper beside it, where it looks for it, and the bus service with its
# client for trying the application without a phone.
foreach(program tandalo mount-tandalo tandalo-bus tandalo-busctl)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
endforeach()

# The desktop entry that menus list and notifications name, and the application's icon. The PNGs are the
# SVG drawn with rsvg-convert at each size (rsvg-convert -w N -h N), so that panels and notification
# servers that draw no SVG show it sharp.
install(FILES ${PROJECT_SOURCE_DIR}/Tandalo/ui/com.brenwick.Tandalo.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/Tandalo/ui/icons/app/com.brenwick.Tandalo.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 16 22 24 32 48 64 128 256)
    install(FILES ${PROJECT_SOURCE_DIR}/Tandalo/ui/icons/app/com.brenwick.Tandalo-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME com.brenwick.Tandalo.png)
endforeach()

# Access to phones for the user at the seat. udev reads /usr/lib/udev/rules.d (the package's place) and
# /etc/udev/rules.d, not /usr/local: an install there is linked into /etc by hand (see the README).
install(FILES ${PROJECT_SOURCE_DIR}/platform/usbfs/udev/70-tandalo-mtp.rules
        DESTINATION lib/udev/rules.d)

# The Debian package. The libraries the programs link come from dpkg-shlibdeps, with the versions they
# were built against; what they run or load is named here: fusermount3 (fuse3), the session and system
# bus (dbus), xdg-open (xdg-utils), Qt's SVG icon engine (libqt6svg6) and the fallback icon theme. It has
# no maintainer scripts: the desktop's and the icon theme's caches and udev follow the files by themselves,
# so removing it leaves nothing of its own.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tandalo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tandalo developers <tandalo@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "phones, tablets and e-readers over USB as ordinary folders")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Tandalo watches USB and mounts each phone, tablet or e-reader that speaks MTP in a folder of its own "
    "through FUSE, and shows the devices, their states and battery levels in the desktop's status area.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fuse3, dbus, xdg-utils, libqt6svg6, adwaita-icon-theme")
include(CPack)
