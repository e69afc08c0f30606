# veldboot: cross-builds boot/ (its own CMake project, arm-none-eabi toolchain) as an
# external project that is rebuilt with every build, so a failing cross-build fails
# the normal build. The host side - the portable core against the system zlib and
# the Unicorn harness that runs the ELF - joins the normal host build; the tests in
# tests/unit/boot and tests/e2e/boot and the benchmark in bench/boot use them.
include(ExternalProject)

set(VELDBOOT_BINARY_DIR ${PROJECT_BINARY_DIR}/boot-arm)
set(VELDBOOT_ELF ${VELDBOOT_BINARY_DIR}/veldboot.elf)

ExternalProject_Add(veldboot_arm
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/boot
  BINARY_DIR ${VELDBOOT_BINARY_DIR}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/boot/arm/toolchain.cmake
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${VELDBOOT_ELF})

add_subdirectory(${PROJECT_SOURCE_DIR}/boot/host ${PROJECT_BINARY_DIR}/boot-host)
add_subdirectory(${PROJECT_SOURCE_DIR}/boot/sim ${PROJECT_BINARY_DIR}/boot-sim)
