# Debian packages of the two install components, made by `cpack` in the build directory
# (scripts/package.sh): netdrift, the client, and netdrift-emulator, which only tests and demos
# want, so that users of the real service do not get it.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME netdrift)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${NETDRIFT_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${NETDRIFT_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${NETDRIFT_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE netdrift)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL netdrift emulator)
# The shared libraries' packages, as dpkg-shlibdeps finds them from the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Built from a RelWithDebInfo tree: the packages carry no debugging information.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_NETDRIFT_PACKAGE_NAME netdrift)
set(CPACK_DEBIAN_NETDRIFT_PACKAGE_SECTION net)
# fusermount3, with which a user who is not root mounts and unmounts; dpkg-shlibdeps adds the
# libraries.
set(CPACK_DEBIAN_NETDRIFT_PACKAGE_DEPENDS fuse3)
# `auth` opens the browser with xdg-open; --no-open and --oob do without.
set(CPACK_DEBIAN_NETDRIFT_PACKAGE_SUGGESTS xdg-utils)
set(CPACK_DEBIAN_NETDRIFT_DESCRIPTION [=[command-line client and FUSE mount for Baidu Netdisk
netdrift gives the files of a Baidu Netdisk (百度网盘) account four ways: one-shot
commands (ls, stat, cat, download, upload, mkdir, rm, mv, cp, quota), a FUSE
mount of the remote tree, a read-only HTTP file server with JSON listings and
byte ranges, and the set-up commands config and auth.
.
Downloads can use several connections; tree uploads and downloads can skip
unchanged files. The package brings the man page, completions for bash, zsh
and fish, and the systemd user unit netdrift-mount@.service that mounts a
directory at login.]=])

set(CPACK_DEBIAN_EMULATOR_PACKAGE_NAME netdrift-emulator)
set(CPACK_DEBIAN_EMULATOR_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_EMULATOR_DESCRIPTION [=[local emulator of the Baidu Netdisk service for tests and demos
netdrift-emulator serves, on a loopback address, the parts of the Baidu Netdisk
service that netdrift uses: OAuth authorization, the file API, downloads and
uploads, with seeded files, throttling and injected faults.
.
It lets netdrift be tried, demonstrated and tested without an account. It is
not needed to use netdrift with the real service.]=])

include(CPack)
