# Export the libraries as the ovimel package, for the install tree and the build tree.
include(CMakePackageConfigHelpers)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/base ${PROJECT_SOURCE_DIR}/usd ${PROJECT_SOURCE_DIR}/platform
                  ${PROJECT_SOURCE_DIR}/llm ${PROJECT_SOURCE_DIR}/agent_tools ${PROJECT_SOURCE_DIR}/viz
                  ${PROJECT_SOURCE_DIR}/core
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h"
        PATTERN "testdata" EXCLUDE PATTERN "fakes" EXCLUDE)

# Static libraries list their private $<BUILD_INTERFACE:project_options> as a
# link-only dependency, which the build-tree export keeps, so export() needs
# project_options in the set. Link-only means consumers get none of its flags.
install(TARGETS project_options EXPORT ${PROJECT_NS}Targets)
install(EXPORT ${PROJECT_NS}Targets NAMESPACE ${PROJECT_NS}::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${PROJECT_NS})
export(EXPORT ${PROJECT_NS}Targets NAMESPACE ${PROJECT_NS}::
       FILE ${PROJECT_BINARY_DIR}/${PROJECT_NS}Targets.cmake)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/Config.cmake.in
  ${PROJECT_BINARY_DIR}/${PROJECT_NS}Config.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${PROJECT_NS})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/${PROJECT_NS}ConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/${PROJECT_NS}Config.cmake
              ${PROJECT_BINARY_DIR}/${PROJECT_NS}ConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${PROJECT_NS})
