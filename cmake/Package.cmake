# `cpack -G DEB` in the build directory: one package with the library, the header, the CMake and
# pkg-config files and the two tools.
set(CPACK_PACKAGE_NAME korvid-ingest)
set(CPACK_PACKAGE_VENDOR "korvid-ingest")
set(CPACK_PACKAGE_CONTACT "korvid-ingest maintainers <korvid-ingest@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "RTSP ingest server library with its host tool and reference publisher")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The run-time dependencies (libc, libstdc++, ngtcp2, GnuTLS) from the binaries themselves.
# The tools need the package's own library, which is not installed yet when they are looked at.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
# A shlibs file, so that packages built against this one depend on it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
include(CPack)
