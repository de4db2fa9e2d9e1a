# Install rules: the shared library (versioned on Linux), the header, the host tool and the
# publisher; a CMake package (KorvidIngest::korvid_ingest) and a pkg-config file for hosts.
include(CMakePackageConfigHelpers)

# On Linux: libkorvid_ingest.so.X.Y.Z, the SONAME link .so.X and the development link .so; on
# Windows the DLL in bin/ and its import library in lib/.
install(TARGETS korvid_ingest EXPORT KorvidIngestTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/korvid/ingest.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korvid)
foreach(tool korvid-ingest korvid-publish)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

set(KORVID_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KorvidIngest)
install(EXPORT KorvidIngestTargets NAMESPACE KorvidIngest:: DESTINATION ${KORVID_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KorvidIngestConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/KorvidIngestConfig.cmake
                              INSTALL_DESTINATION ${KORVID_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KorvidIngestConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KorvidIngestConfig.cmake ${PROJECT_BINARY_DIR}/KorvidIngestConfigVersion.cmake
        DESTINATION ${KORVID_CMAKE_DIR})

# The .pc file finds its prefix from where it lies, so that `cmake --install --prefix` and the
# .deb both give correct paths.
set(KORVID_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH KORVID_PC_TO_PREFIX /prefix/${KORVID_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" KORVID_PC_TO_PREFIX "${KORVID_PC_TO_PREFIX}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(KORVID_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(KORVID_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/korvid-ingest.pc.in ${PROJECT_BINARY_DIR}/korvid-ingest.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/korvid-ingest.pc DESTINATION ${KORVID_PC_DIR})
