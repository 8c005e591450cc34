# Which form of each third-party library the core links, so that the installed module needs at
# run time only the shared libraries that a fresh machine has (libc, libstdc++, libzstd1,
# libcurl4, libssl3, libicu72, and libarchive's own dependencies).
#   fmt:        no libfmt9 on a fresh machine and no libfmt.a in Debian: its compiled part
#               built here (cmake/fmt/format.cpp), or header-only for another fmt version.
#   libarchive: no libarchive13 on a fresh machine: libarchive.a, and its Libs.private
#               (nettle, acl, lzma, zstd, lz4, bz2, z, xml2), which a fresh machine has, shared.
# Sets VELMORADB_FMT_LIB and VELMORADB_ARCHIVE_LIB. With VELMORADB_STATIC_DEPS=OFF both are the
# shared libraries that find_package found.

if(NOT VELMORADB_STATIC_DEPS)
  set(VELMORADB_FMT_LIB fmt::fmt)
  set(VELMORADB_ARCHIVE_LIB LibArchive::LibArchive)
  return()
endif()

# fmt 9 (Debian 12): its compiled part built once from cmake/fmt/format.cpp into a static
# library; any other version: header-only (each formatting file then compiles fmt's body too).
if(fmt_VERSION VERSION_GREATER_EQUAL 9 AND fmt_VERSION VERSION_LESS 10)
  get_target_property(_vdb_fmt_inc fmt::fmt-header-only INTERFACE_INCLUDE_DIRECTORIES)
  add_library(velmoradb_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt/format.cpp)
  target_include_directories(velmoradb_fmt SYSTEM PUBLIC ${_vdb_fmt_inc})
  target_compile_features(velmoradb_fmt PUBLIC cxx_std_23)
  set_target_properties(velmoradb_fmt PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  set(VELMORADB_FMT_LIB velmoradb_fmt)
elseif(TARGET fmt::fmt-header-only)
  set(VELMORADB_FMT_LIB fmt::fmt-header-only)
else()
  message(FATAL_ERROR "fmt ${fmt_VERSION}: no fmt::fmt-header-only target; "
                      "configure with -DVELMORADB_STATIC_DEPS=OFF to link its shared library")
endif()

pkg_check_modules(VDB_ARCHIVE_PC REQUIRED libarchive)
find_library(VELMORADB_LIBARCHIVE_STATIC NAMES libarchive.a HINTS ${VDB_ARCHIVE_PC_LIBDIR})
if(NOT VELMORADB_LIBARCHIVE_STATIC)
  message(FATAL_ERROR "libarchive: no libarchive.a (Debian: libarchive-dev); "
                      "configure with -DVELMORADB_STATIC_DEPS=OFF to link libarchive.so")
endif()

# libarchive.a's own dependencies stay shared. Some of them come without their -dev package's
# lib<name>.so link (acl, lz4 on Debian): the runtime library lib<name>.so.<N> serves as well,
# since the linker records its SONAME either way.
set(_vdb_archive_deps "")
foreach(_vdb_name IN LISTS VDB_ARCHIVE_PC_STATIC_LIBRARIES)
  if(_vdb_name STREQUAL "archive")
    continue()
  endif()
  find_library(VELMORADB_ARCHIVE_DEP_${_vdb_name} NAMES ${_vdb_name}
    HINTS ${VDB_ARCHIVE_PC_STATIC_LIBRARY_DIRS} ${VDB_ARCHIVE_PC_LIBDIR})
  if(NOT VELMORADB_ARCHIVE_DEP_${_vdb_name})
    set(_vdb_found "")
    foreach(_vdb_dir IN LISTS VDB_ARCHIVE_PC_LIBDIR CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
      file(GLOB _vdb_found "${_vdb_dir}/lib${_vdb_name}.so.[0-9]*")
      if(_vdb_found)
        break()
      endif()
    endforeach()
    if(NOT _vdb_found)
      message(FATAL_ERROR "libarchive.a needs lib${_vdb_name}, which is not installed")
    endif()
    list(SORT _vdb_found)
    list(GET _vdb_found 0 _vdb_first)
    set(VELMORADB_ARCHIVE_DEP_${_vdb_name} "${_vdb_first}" CACHE FILEPATH "" FORCE)
  endif()
  list(APPEND _vdb_archive_deps "${VELMORADB_ARCHIVE_DEP_${_vdb_name}}")
endforeach()

add_library(velmoradb_archive INTERFACE)
target_include_directories(velmoradb_archive SYSTEM INTERFACE ${LibArchive_INCLUDE_DIRS})
target_compile_definitions(velmoradb_archive INTERFACE LIBARCHIVE_STATIC)
target_link_libraries(velmoradb_archive INTERFACE "${VELMORADB_LIBARCHIVE_STATIC}" ${_vdb_archive_deps})
set(VELMORADB_ARCHIVE_LIB velmoradb_archive)
