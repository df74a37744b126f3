# Installation. `cmake --install` puts the program in the prefix's bin folder,
# its manual page in man8, the logrotate snippet and the log folder as said
# below. The Debian package is built from debian/ with debhelper, which takes
# the program and the page from this install and does the rest (compression,
# stripping, copyright, changelog, maintainer scripts). Included once by the
# top CMakeLists.txt.
include(GNUInstallDirs)

# The program logs to a fixed path and logrotate reads only /etc/logrotate.d.
# Those system places are used where the install is the system's: the prefix
# /usr (`cmake --install --prefix /usr`, also under DESTDIR, as the package's
# build does). Any other prefix keeps everything below itself
# ($PREFIX/etc/logrotate.d, $PREFIX/var/opt/...), so an install into a home
# folder needs no root. The choice is made when installing, from the prefix
# in force then.
set(ZT_LOG_DIR /var/opt/orvane/log/telemetry)
set(ZT_LOGROTATE_DIR /etc/logrotate.d)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/zentari-register-tool.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
# The snippet and the log folder go to the system's /etc and /var for the
# prefix /usr, else below the prefix. The program never creates its log
# folder: without it every run ends with status 1 before reading its options.
# (The package does not carry the folder, which dpkg would count as its own
# together with /var/opt: its postinst makes it.)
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
  message(STATUS "Installing: $ENV{DESTDIR}${zt_log_dir}/")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${zt_log_dir}")
]])
