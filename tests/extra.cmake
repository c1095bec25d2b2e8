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
