# Installation and the Debian package. `cmake --install` puts the program in
# the prefix's bin folder and its manual page in man8; `cpack -G DEB` (see
# scripts/package) builds zentari-register-tool_<version>_<arch>.deb with
# the program under /usr. Included once by the top CMakeLists.txt.
include(GNUInstallDirs)

# The program logs to a fixed path and logrotate reads only /etc/logrotate.d.
# Those system places are used where the install is the system's: the prefix
# /usr (the package, or `cmake --install --prefix /usr`, also under DESTDIR).
# Any other prefix keeps everything below itself ($PREFIX/etc/logrotate.d,
# $PREFIX/var/opt/...), so an install into a home folder needs no root. The
# choice is made when installing, from the prefix in force then.
set(ZT_LOG_DIR /var/opt/orvane/log/telemetry)
set(ZT_LOGROTATE_DIR /etc/logrotate.d)
set(ZT_PACKAGE_CONTACT "zentari-register-tool authors <maintainers@zentari-register-tool.invalid>")

# ------------------------------------------------------------- manual page --

# Debian wants manual pages compressed; -n keeps the name and time stamp out
# of the gzip header, so the same page always gives the same bytes.
set(zt_manpage_src ${PROJECT_SOURCE_DIR}/packaging/zentari-register-tool.8)
set(zt_manpage_copy ${PROJECT_BINARY_DIR}/packaging/zentari-register-tool.8)
set(zt_manpage_gz ${zt_manpage_copy}.gz)
add_custom_command(
  OUTPUT ${zt_manpage_gz}
  COMMAND ${CMAKE_COMMAND} -E copy ${zt_manpage_src} ${zt_manpage_copy}
  COMMAND gzip -9 -n -f ${zt_manpage_copy}
  DEPENDS ${zt_manpage_src}
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_target(zt_manpage ALL DEPENDS ${zt_manpage_gz})

# The package's changelog, in Debian's format and compressed the same way.
set(zt_changelog ${PROJECT_BINARY_DIR}/packaging/changelog)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${zt_changelog} @ONLY)
add_custom_command(
  OUTPUT ${zt_changelog}.gz
  COMMAND gzip -9 -n -c ${zt_changelog} > ${zt_changelog}.gz
  DEPENDS ${zt_changelog}
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(zt_changelog ALL DEPENDS ${zt_changelog}.gz)

# ----------------------------------------------------------------- install --

install(FILES ${zt_manpage_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
install(FILES ${zt_changelog}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The snippet and the log folder go to the system's /etc and /var for the
# prefix /usr, else below the prefix. The program never creates its log
# folder: without it every run ends with status 1 before reading its options.
# The package does not carry the folder, though: dpkg would take /var/opt and
# every folder on the way as the package's own and remove them at a purge
# once they are empty, even those that were there before it. cpack marks its
# own install with ZT_PACKAGE_INSTALL, and the package's postinst makes the
# folder instead.
install(CODE "set(zt_logrotate_conf [[${PROJECT_SOURCE_DIR}/packaging/logrotate.conf]])
  set(zt_log_dir [[${ZT_LOG_DIR}]])
  set(zt_logrotate_dir [[${ZT_LOGROTATE_DIR}]])")
install(CODE [[
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    string(PREPEND zt_log_dir "${CMAKE_INSTALL_PREFIX}")
    string(PREPEND zt_logrotate_dir "${CMAKE_INSTALL_PREFIX}")
  endif()
  file(INSTALL "${zt_logrotate_conf}" DESTINATION "${zt_logrotate_dir}" RENAME zentari-register-tool
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  if(NOT ZT_PACKAGE_INSTALL)
    message(STATUS "Installing: $ENV{DESTDIR}${zt_log_dir}/")
    file(MAKE_DIRECTORY "$ENV{DESTDIR}${zt_log_dir}")
  endif()
]])

# ---------------------------------------------------------- Debian package --

# dpkg only treats files under /etc as the administrator's when the package
# says so; postinst makes the log folder, and the purge script removes the
# logs the program wrote and the folders, as far as they are empty.
set(zt_control_dir ${PROJECT_BINARY_DIR}/packaging/control)
file(CONFIGURE OUTPUT ${zt_control_dir}/conffiles
     CONTENT "${ZT_LOGROTATE_DIR}/zentari-register-tool\n")
configure_file(${PROJECT_SOURCE_DIR}/packaging/postinst.in ${zt_control_dir}/postinst @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/postrm.in ${zt_control_dir}/postrm @ONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zentari-register-tool)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the zentari-register-tool authors")
set(CPACK_PACKAGE_CONTACT ${ZT_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "register and discover the telemetry server of a directory tree")
set(CPACK_PACKAGE_DESCRIPTION
    "zentari-register-tool runs on a server beside the directory service. It
records the local server as the telemetry server of a container of the
directory tree, removes that record again (and disables the local telemetry
service), and finds the telemetry server responsible for the local server,
printing its address. It reaches the directory over LDAP version 3 with TLS,
trusting only the certificates of the installation's trust folder.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Run-time dependencies (libssl3, libstdc++6, libc6, ...) come from the
# shared libraries the program links, through dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS logrotate)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${zt_control_dir}/conffiles ${zt_control_dir}/postinst
                                      ${zt_control_dir}/postrm)
set(CPACK_CUSTOM_INSTALL_VARIABLES ZT_PACKAGE_INSTALL=ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
