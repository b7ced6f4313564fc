include(CMakePackageConfigHelpers)

install(TARGETS krt EXPORT krtTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES include/krt.h ${PROJECT_BINARY_DIR}/include/krt_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT krtTargets NAMESPACE krt:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/krt)

configure_package_config_file(cmake/krtConfig.cmake.in
  ${PROJECT_BINARY_DIR}/krtConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/krt)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/krtConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/krtConfig.cmake ${PROJECT_BINARY_DIR}/krtConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/krt)

configure_file(cmake/krt.pc.in ${PROJECT_BINARY_DIR}/krt.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/krt.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
