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

# A log statement whose literal and inserts differ in number does not build.
add_library(kov_log_insert_mismatch OBJECT EXCLUDE_FROM_ALL ${CMAKE_CURRENT_SOURCE_DIR}/buildfail/LogInsertMismatch.cpp)
target_link_libraries(kov_log_insert_mismatch PRIVATE kov_system_static)
add_test(NAME LogInsertMismatchFailsTheBuild
         COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target kov_log_insert_mismatch)
set_tests_properties(LogInsertMismatchFailsTheBuild PROPERTIES WILL_FAIL TRUE LABELS "frame")

# The installed package, used from outside the tree: installed into temporary
# prefixes, then small host projects are configured against them with
# find_package alone (and with pkg-config), built and run.
add_test(NAME InstalledPackageBuildsAndRunsOutsideHosts
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/consumer/check_consumer.sh
                 ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR} ${CMAKE_INSTALL_LIBDIR} ${CMAKE_CXX_COMPILER}
                 ${CMAKE_GENERATOR} ${CMAKE_MAKE_PROGRAM} "${CMAKE_BUILD_TYPE}")
set_tests_properties(InstalledPackageBuildsAndRunsOutsideHosts PROPERTIES LABELS "install" TIMEOUT 600)

# Every include of ours runs down the layers: system -> host kit -> siblings
# -> interfaces.
add_test(NAME IncludesRunDownTheLayers
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/layers/check_layers.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(IncludesRunDownTheLayers PROPERTIES LABELS "layers;smoke")

# A sibling library that is not built stops the configuration, by name.
add_test(NAME MissingSiblingStopsTheConfiguration
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/configure/check_missing_sibling.sh
                 ${CMAKE_COMMAND} ${PROJECT_SOURCE_DIR} ${CMAKE_CXX_COMPILER} ${CMAKE_GENERATOR} ${CMAKE_MAKE_PROGRAM})
set_tests_properties(MissingSiblingStopsTheConfiguration PROPERTIES LABELS "configure" TIMEOUT 240)
