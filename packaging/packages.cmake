# Debian packages, built with `cpack -G DEB` (or `cmake --build B --target
# package`) from a tree configured with -DCMAKE_INSTALL_PREFIX=/usr:
#   libzelfx     components lib and dev: libzelfx.so, libtorvek.so,
#                libfxclient.so, the headers, zelfx.pc, the CMake package,
#                the documentation
#   zelfx-tools  component tools: zelfx, fxsim and fxgate with their man
#                pages, fxgate's systemd unit and example configurations
#   python3-fxclient  component python: the Python module fxclient over
#                libfxclient.so.1
# A further package is one more component group: see docs/install.md.
set(CPACK_PACKAGE_NAME zelfx)
set(CPACK_PACKAGE_VENDOR "zelfx")
set(CPACK_PACKAGE_CONTACT "zelfx maintainers <zelfx@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_STRIP_FILES ON)

# The packages' dependencies on Debian's libraries come from dpkg-shlibdeps
# (libc6, libstdc++6, and libmosquitto1 and the like for whatever programs
# link them). libzelfx.so and libtorvek.so carry no version in their names
# or sonames (hosts load the driver by that name, as plug-ins are), so they
# give no shlibs entry: the libraries package's staging directory is private
# to the build, and a program's use of libtorvek is the explicit libzelfx
# dependency below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_BINARY_DIR}/_CPack_Packages/Linux/DEB/${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-Linux/libraries${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})

include(CPackComponent)
cpack_add_component_group(libraries)
cpack_add_component(lib GROUP libraries)
cpack_add_component(dev GROUP libraries)
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_NAME libzelfx)
# libfxclient.so.1 has a versioned soname, so libzelfx carries a shlibs entry
# for it: a package of a program that links -lfxclient gets "libzelfx (>=
# VERSION)" from dpkg-shlibdeps. Written here rather than by CPack's
# CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS, which would warn about the two
# unversioned libraries of the same package on every run.
if(TARGET fxclient_shared)
  get_target_property(_fxclient_soversion fxclient_shared SOVERSION)
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/libzelfx/shlibs
    "libfxclient ${_fxclient_soversion} libzelfx (>= ${PROJECT_VERSION})\n")
  set(CPACK_DEBIAN_LIBRARIES_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/libzelfx/shlibs)
endif()
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_SECTION libdevel)
# First line: the synopsis; the rest: the long description.
set(CPACK_DEBIAN_LIBRARIES_DESCRIPTION "Mitsubishi FX programming-port driver: libraries and headers
libzelfx.so is the driver a supervisory application loads (one entry point,
ZelMain); libtorvek.so receives its log messages; libfxclient.so reads and
writes FX PLCs in their own device names through a C API (zelfx/fxclient.h).
With the C headers, zelfx.pc for pkg-config and the CMake package zelfx
(zelfx::zelfx).")

cpack_add_component_group(tools)
cpack_add_component(tools GROUP tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zelfx-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libzelfx (= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "Mitsubishi FX PLCs: command-line tools and gateway
zelfx reads, writes and watches FX PLCs by device name over the programming
port, an RS-485 computer link or an FX3 Ethernet adapter (MC protocol 1E);
fxsim simulates an FX PLC on a pseudo-terminal and TCP;
fxgate publishes a plant's PLCs to MQTT and serves a web page, a REST API,
Prometheus metrics and Modbus TCP (systemd unit fxgate.service). With their
man pages (and fxgate.toml(5)) and bash completion.")

# Pure Python: loads libfxclient.so.1 with ctypes, which dpkg-shlibdeps
# cannot see, hence the explicit dependency.
cpack_add_component_group(python)
cpack_add_component(python GROUP python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-fxclient)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= 3.9), libzelfx (>= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Mitsubishi FX PLCs by their own device names, from Python
The module fxclient reads and writes FX PLCs in their device names (D100,
M8000, X17) with typed values, batched reads through read plans, and one
exception class for each error, over the C API of libfxclient.so.1 (from
libzelfx) on serial ports and serial device servers (TCP).")

include(CPack)
