# `cmake --install` and the Debian package: the programs, their manual pages and
# bash completion, the lab profiles, the XML/XSD examples and the documentation,
# each in its FHS place under the prefix. veldlab finds the installed profiles from
# its own place (share/veldrun/profiles beside bin/).
install(TARGETS veldrun veldlab RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VELD_DOC_DIR}/man/veldrun.1.gz ${VELD_DOC_DIR}/man/veldlab.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# One script completes both programs; bash-completion loads it by either name.
install(FILES ${VELD_DOC_DIR}/bash-completion/veldrun
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${VELD_DOC_DIR}/bash-completion/veldrun
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME veldlab)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/profiles/ DESTINATION ${VELD_INSTALL_DATADIR}/profiles
        FILES_MATCHING PATTERN "*.json")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/xml/ DESTINATION ${VELD_INSTALL_DATADIR}/xml
        FILES_MATCHING PATTERN "*.xml" PATTERN "*.xsd")
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}
        FILES_MATCHING PATTERN "*.md" PATTERN "man" EXCLUDE)

# `make package`: a Debian package of the above.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veldrun)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "veldrun")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Service and diagnostics shell for PCIe switches and SAS expanders")
set(CPACK_PACKAGE_DESCRIPTION
    "veldrun finds the PCIe switches and SAS expanders a host can reach, flashes and verifies their firmware and debugs links, phys and firmware. veldlab creates software labs of device models to run veldrun without hardware.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "veldrun maintainers <veldrun@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# libssl3 carries libcrypto, which veldlab uses to make the lab switches' SPDM keys and certificates.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libxml2, zlib1g, libedit2, libssl3")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/package)
include(CPack)
