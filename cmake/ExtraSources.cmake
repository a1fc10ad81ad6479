# Sources and build settings added to the zudiag library beyond the globbed src/ tree.
include("${CMAKE_CURRENT_LIST_DIR}/NetworkTestDocument.cmake")
