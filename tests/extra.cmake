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
