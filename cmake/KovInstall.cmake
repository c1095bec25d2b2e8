# Install rules: the shared library and the sibling libraries it links, the
# public headers under include/KovJobExec/, a CMake package (KovJobExec::
# KovJobExec, and KovJobExec::HostKit from its own component) and pkg-config
# files.
#
# Components:
#   Runtime      the shared libraries (libKovJobExec.so.0 and the siblings)
#   Development  headers, the libraries' link names, the CMake package files
#                and kovjobexec.pc
#   HostKit      the host kit (static library, headers, its package targets
#                and kovjobexec-hostkit.pc); optional
# A plain `cmake --install` installs all three.
#
# Each sibling is installed as the shared library of its own that it is in
# the build tree: each holds process-wide state that must exist once in a
# process, and the host calls the siblings directly (thread manager, jobs,
# logging) while libKovJobExec exports its boundary classes only; merging the
# siblings into it would make it export their classes as well.

include(CMakePackageConfigHelpers)

set(_kov_siblings kov_datatype kov_synch kov_base kov_com kov_log kov_logrouter kov_perfmon kov_thread kov_job kov_pu)
foreach(t ${_kov_siblings})
  if(NOT TARGET ${t})
    message(STATUS "KovJobExec: no install rules, the sibling library ${t} is not built")
    return()
  endif()
endforeach()

set(KOV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/KovJobExec)
set(KOV_INSTALL_HEADERDIR ${CMAKE_INSTALL_INCLUDEDIR}/KovJobExec)

# Versioned shared libraries (libX.so -> libX.so.0 -> libX.so.0.1.0) that find
# each other next to themselves once installed.
set_target_properties(KovJobExec ${_kov_siblings} PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  INSTALL_RPATH "$ORIGIN")

# A build with sanitizers installs libraries that need the sanitizer's
# runtime: their package hands the same flags to the host's code, so that the
# runtime is linked and the host's code is checked alike.
set(KOV_PC_SANITIZE_CFLAGS "")
set(KOV_PC_SANITIZE_LIBS "")
if(KOV_SANITIZE)
  string(REPLACE "," ";" _kov_sanitizers "${KOV_SANITIZE}")
  list(TRANSFORM _kov_sanitizers PREPEND "-fsanitize=")
  set(_kov_sanitize_compile ${_kov_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_compile_options(KovJobExec INTERFACE "$<INSTALL_INTERFACE:${_kov_sanitize_compile}>")
  target_link_options(KovJobExec INTERFACE "$<INSTALL_INTERFACE:${_kov_sanitizers}>")
  list(JOIN _kov_sanitize_compile " " KOV_PC_SANITIZE_CFLAGS)
  list(JOIN _kov_sanitizers " " KOV_PC_SANITIZE_LIBS)
  string(PREPEND KOV_PC_SANITIZE_CFLAGS " ")
  string(PREPEND KOV_PC_SANITIZE_LIBS " ")
endif()

install(TARGETS KovJobExec ${_kov_siblings} kov_interfaces
  EXPORT KovJobExecTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  FILE_SET HEADERS DESTINATION ${KOV_INSTALL_HEADERDIR} COMPONENT Development
  FILE_SET entry DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
install(EXPORT KovJobExecTargets NAMESPACE KovJobExec:: DESTINATION ${KOV_INSTALL_CMAKEDIR}
        COMPONENT Development)

set(_kov_have_hostkit OFF)
if(TARGET kov_hostkit)
  set(_kov_have_hostkit ON)
  install(TARGETS kov_hostkit
    EXPORT KovJobExecHostKitTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT HostKit
    FILE_SET HEADERS DESTINATION ${KOV_INSTALL_HEADERDIR} COMPONENT HostKit)
  install(EXPORT KovJobExecHostKitTargets NAMESPACE KovJobExec:: DESTINATION ${KOV_INSTALL_CMAKEDIR}
          COMPONENT HostKit)
endif()

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KovJobExecConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KovJobExecConfig.cmake
  INSTALL_DESTINATION ${KOV_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KovJobExecConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KovJobExecConfig.cmake ${PROJECT_BINARY_DIR}/KovJobExecConfigVersion.cmake
        DESTINATION ${KOV_INSTALL_CMAKEDIR} COMPONENT Development)

# pkg-config files locate the prefix from their own place, so that an
# installation can be moved (and `cmake --install --prefix` needs no
# reconfiguration).
set(KOV_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH KOV_PC_PREFIX_FROM_PCFILEDIR /KOV_PREFIX/${KOV_INSTALL_PKGCONFIGDIR} /KOV_PREFIX)
string(REGEX REPLACE "/$" "" KOV_PC_PREFIX_FROM_PCFILEDIR "${KOV_PC_PREFIX_FROM_PCFILEDIR}")
set(KOV_PC_LIBS "-lKovJobExec")
foreach(t kov_pu kov_job kov_thread kov_logrouter kov_log kov_perfmon kov_com kov_base kov_synch kov_datatype)
  string(APPEND KOV_PC_LIBS " -l${t}")
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/kovjobexec.pc.in ${PROJECT_BINARY_DIR}/kovjobexec.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kovjobexec.pc DESTINATION ${KOV_INSTALL_PKGCONFIGDIR} COMPONENT Development)
if(_kov_have_hostkit)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kovjobexec-hostkit.pc.in ${PROJECT_BINARY_DIR}/kovjobexec-hostkit.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/kovjobexec-hostkit.pc DESTINATION ${KOV_INSTALL_PKGCONFIGDIR} COMPONENT HostKit)
endif()
