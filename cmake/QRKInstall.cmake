# What `cmake --install` puts under the prefix, for a program that calls the
# data-access library:
#   include/QRKHDADataAccess.h            the entry points, records, codes
#   include/qrkplatform/win32.h           the Windows types that header uses
#   lib/libQRKHDADataAccess.so and the components it loads at run time
#     (QRKPlatform, QRVSvrLog, QRVCommon, QRVSvrCmn, QRKHDAHistorian,
#     QRKHDACloseCmn, QRKHDAClose, QRKHDAMessageHistorian), each as
#     lib<name>.so.<version>, its SONAME link lib<name>.so.0 and the
#     development link lib<name>.so;
#     on Windows the DLLs go to bin/, their import libraries to lib/
#   lib/cmake/QRKHDADataAccess/           find_package(QRKHDADataAccess CONFIG):
#                                         QRKHDA::DataAccess, QRKHDA::Platform
#   lib/pkgconfig/qrkhda.pc               pkg-config --cflags --libs qrkhda
#   bin/                                  the command-line tools
# The test programs, benchmarks and fuzz targets are never installed.
#
# Installed libraries and tools find the libraries through a run path
# relative to themselves ($ORIGIN, set in the top CMakeLists.txt), so the
# tree can be moved as a whole; a program of the user's needs the library
# directory in its own run path (CMake's imported targets give it one at build
# time; with pkg-config add -Wl,-rpath,<libdir>) or in LD_LIBRARY_PATH.
include(CMakePackageConfigHelpers)

# Every shared library the project installs.
set(QRK_SHARED_LIBRARIES QRKHDADataAccess QRKPlatform
  QRVSvrLog QRVCommon QRVSvrCmn QRKHDAHistorian QRKHDACloseCmn QRKHDAClose
  QRKHDAMessageHistorian)

# Versioned names on Linux, as a distribution ships them: programs record
# libQRKHDADataAccess.so.<QRK_SOVERSION> (the SONAME, a link to the file
# libQRKHDADataAccess.so.<project version>); libQRKHDADataAccess.so, the link
# a build finds with -l, goes with the development files. QRK_SOVERSION is
# raised whenever an entry point, a record or a result code changes in a
# way that breaks a program built against the old one; while the project
# version is 0.x that may happen with a new minor version (see the package
# version file below). Windows DLL names carry no version.
set(QRK_SOVERSION 0)
set_target_properties(${QRK_SHARED_LIBRARIES} PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${QRK_SOVERSION})

# The components the library loads are exported too (CMake records them as
# its run-time dependencies), with the declarations target they share; a
# program of the user's links QRKHDA::DataAccess only.
set_target_properties(QRKHDADataAccess PROPERTIES EXPORT_NAME DataAccess)
set_target_properties(QRKPlatform PROPERTIES EXPORT_NAME Platform)
set_target_properties(qrk_interfaces PROPERTIES EXPORT_NAME Interfaces)
install(TARGETS ${QRK_SHARED_LIBRARIES} qrk_interfaces
  EXPORT QRKHDADataAccessTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/OPCHDA/libQRKHDADataAccess/include/QRKHDADataAccess.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/OPCHDA/platform/include/qrkplatform/win32.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qrkplatform)

set(QRK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QRKHDADataAccess)
install(EXPORT QRKHDADataAccessTargets
  NAMESPACE QRKHDA::
  DESTINATION ${QRK_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QRKHDADataAccessConfig.cmake.in
  ${CMAKE_BINARY_DIR}/QRKHDADataAccessConfig.cmake
  INSTALL_DESTINATION ${QRK_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
# 0.x: a new minor version may change the entry points.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/QRKHDADataAccessConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/QRKHDADataAccessConfig.cmake
  ${CMAKE_BINARY_DIR}/QRKHDADataAccessConfigVersion.cmake
  DESTINATION ${QRK_CMAKE_DIR})

# pkg-config: the prefix is filled in at install time, so that the paths are
# those of the prefix installed into (cmake --install --prefix P), not the
# configured one.
set(QRK_PC_PREFIX "@QRK_INSTALL_PREFIX@")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(QRK_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(QRK_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/qrkhda.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/qrkhda.pc.in @ONLY)
install(CODE "
  set(QRK_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_BINARY_DIR}/pkgconfig/qrkhda.pc.in\" \"${CMAKE_BINARY_DIR}/pkgconfig/qrkhda.pc\" @ONLY)
")
install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/qrkhda.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
