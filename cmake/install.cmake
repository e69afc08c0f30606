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

# Who builds and answers for the package (Debian's Maintainer field and the changelog's
# trailer line). Packagers set their own: -DVELD_PACKAGE_MAINTAINER="Name <address>".
set(VELD_PACKAGE_MAINTAINER "veldrun maintainers <maintainers@veldrun.example>"
    CACHE STRING "Maintainer of the Debian package: Name <address>")

# The copyright file and the changelog a Debian package carries in its documentation
# folder; the changelog is compressed as Debian's tools do (gzip -9n: no name or time,
# so the same source gives the same bytes).
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${VELD_DOC_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${VELD_DOC_DIR}/changelog.gz
  COMMAND gzip -9nkf ${VELD_DOC_DIR}/changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog.in
  COMMENT "Package changelog"
  VERBATIM)
add_custom_target(veld_package_changelog ALL DEPENDS ${VELD_DOC_DIR}/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${VELD_DOC_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Documents over 4 KiB are kept compressed (gzip -9n), as Debian's policy asks of
# /usr/share/doc; less, zless and zcat read them as they are.
install(CODE "set(veld_docdir \"${CMAKE_INSTALL_DOCDIR}\")")
install(CODE [[
  file(GLOB_RECURSE veld_docs "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${veld_docdir}/*.md")
  foreach(doc IN LISTS veld_docs)
    file(SIZE "${doc}" veld_size)
    if(veld_size GREATER 4096)
      execute_process(COMMAND gzip -9nf "${doc}" RESULT_VARIABLE veld_gzip)
      if(NOT veld_gzip EQUAL 0)
        message(FATAL_ERROR "gzip ${doc} failed")
      endif()
    endif()
  endforeach()
]])

# `make package`: a Debian package of the above.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veldrun)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "veldrun")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Service and diagnostics shell for PCIe switches and SAS expanders")
# The long description: lines of at most 80 characters, as Debian's tools want them.
# The summary line comes from CPACK_PACKAGE_DESCRIPTION_SUMMARY.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "veldrun finds the PCIe switches and SAS expanders a Linux host can reach (over
PCIe, SCSI generic nodes, host adapters and serial debug ports), flashes and
verifies their firmware, and debugs links, phys and firmware: port and error
counters, link training traces, lane margining, firmware traces and logs.
It runs commands one at a time, from a batch file or at an interactive prompt,
and can write its results as JSON.
.
veldlab creates software labs of the same devices, so that veldrun can be
tried, taught and tested without hardware.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELD_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The library dependencies, with their least versions, come from dpkg-shlibdeps run on the
# two programs (libc6, libstdc++6, libgcc-s1, libxml2, zlib1g, libedit2, and libssl3 for the
# libcrypto veldlab uses to make the lab switches' SPDM keys and certificates).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/package)
include(CPack)
