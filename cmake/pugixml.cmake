# The imported target app_pugixml for the directory that includes this file: pugixml from
# its static archive when the static build is on (cmake/static_deps.cmake), else the
# shared library through pkg-config.
find_package(PkgConfig REQUIRED)
if(COMMAND app_static_import)
  app_static_import(app_pugixml MODULES pugixml)
endif()
if(NOT TARGET app_pugixml)
  pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
  add_library(app_pugixml INTERFACE IMPORTED)
  set_target_properties(app_pugixml PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::PUGIXML)
endif()
