# The shared library exports only its boundary classes.
add_test(NAME LibraryExportsOnlyBoundaryClasses
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/exports/check_exports.sh $<TARGET_FILE:KovJobExec>)
set_tests_properties(LibraryExportsOnlyBoundaryClasses PROPERTIES LABELS "exports;smoke")

# The sample host: a short run to a successful end, and bad input refused.
if(TARGET kov-demo)
  add_test(NAME KovDemoRunsAndRefusesBadInput
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/demo/check_demo.sh $<TARGET_FILE:kov-demo>)
  set_tests_properties(KovDemoRunsAndRefusesBadInput PROPERTIES LABELS "demo" TIMEOUT 240)
endif()

# The installed package, used from outside the tree: installed into temporary
# prefixes, then small host projects are configured against them with
# find_package alone (and with pkg-config), built and run.
add_test(NAME InstalledPackageBuildsAndRunsOutsideHosts
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/consumer/check_consumer.sh
                 ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR} ${CMAKE_INSTALL_LIBDIR} ${CMAKE_CXX_COMPILER}
                 ${CMAKE_GENERATOR} ${CMAKE_MAKE_PROGRAM} "${CMAKE_BUILD_TYPE}")
set_tests_properties(InstalledPackageBuildsAndRunsOutsideHosts PROPERTIES LABELS "install" TIMEOUT 600)
