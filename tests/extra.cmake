# The shared library exports only its boundary classes.
add_test(NAME LibraryExportsOnlyBoundaryClasses
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/exports/check_exports.sh $<TARGET_FILE:KovJobExec>)
set_tests_properties(LibraryExportsOnlyBoundaryClasses PROPERTIES LABELS "exports;smoke")
