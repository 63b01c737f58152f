#----------------------------------------------------------------
# Generated CMake target import file for configuration "Release".
#----------------------------------------------------------------

# Commands may need to know the format version.
set(CMAKE_IMPORT_FILE_VERSION 1)

# Import target "qdvip::qdvip" for configuration "Release"
set_property(TARGET qdvip::qdvip APPEND PROPERTY IMPORTED_CONFIGURATIONS RELEASE)
set_target_properties(qdvip::qdvip PROPERTIES
  IMPORTED_LOCATION_RELEASE "${_IMPORT_PREFIX}/lib/libqdvip.so.1.0.2.60"
  IMPORTED_SONAME_RELEASE "libqdvip.so.1"
  )

list(APPEND _cmake_import_check_targets qdvip::qdvip )
list(APPEND _cmake_import_check_files_for_qdvip::qdvip "${_IMPORT_PREFIX}/lib/libqdvip.so.1.0.2.60" )

# Commands beyond this point should not need to know the version.
set(CMAKE_IMPORT_FILE_VERSION)
