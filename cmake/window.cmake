# The desktop window: GTK 3 and WebKitGTK 4.1, built as a module of its own that the program
# loads only when it opens a window (src/platform/window_shell.cpp). Loading GTK and WebKit
# costs over 100 ms, which browser mode and the command line should not pay. The module's code
# (src/platform/gtk) is the only code that includes their headers; it uses the core through
# the symbols that executables linking the core export to it (cmake/window-exports.list).
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)

file(GLOB PAVONIX_WINDOW_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/gtk/*.cpp)
get_target_property(pavonix_core_sources pavonix_core SOURCES)
list(REMOVE_ITEM pavonix_core_sources ${PAVONIX_WINDOW_SOURCES})
set_property(TARGET pavonix_core PROPERTY SOURCES ${pavonix_core_sources})

add_library(pavonix-window MODULE ${PAVONIX_WINDOW_SOURCES})
set_target_properties(pavonix-window PROPERTIES
  PREFIX ""
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}  # next to the program
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(pavonix-window PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_compile_definitions(pavonix-window PRIVATE PAVONIX_VERSION="${PROJECT_VERSION}")
target_link_libraries(pavonix-window PRIVATE PkgConfig::WEBKIT nlohmann_json::nlohmann_json
                      spdlog::spdlog fmt::fmt)
target_link_options(pavonix_core INTERFACE
  "LINKER:--dynamic-list=${CMAKE_CURRENT_SOURCE_DIR}/cmake/window-exports.list")
# Whatever builds a program with the core builds the window module too.
add_dependencies(pavonix_core pavonix-window)
install(TARGETS pavonix-window LIBRARY DESTINATION lib/pavonix)
