# Third-party libraries, all from Debian packages installed by scripts/bootstrap.
find_package(Threads REQUIRED)
find_package(Vulkan REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(glm REQUIRED)
pkg_check_modules(GLFW REQUIRED IMPORTED_TARGET glfw3)

# Debian's libimgui.a already holds the GLFW and Vulkan backends; its pkg-config
# file names the include folder.
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
add_library(kelvo_imgui INTERFACE)
target_link_libraries(kelvo_imgui INTERFACE PkgConfig::IMGUI PkgConfig::GLFW Vulkan::Vulkan)

# Debian's libshaderc.so leaves glslang symbols unresolved, so link the combined
# static archive with glslang and SPIRV-Tools inside one link group.
find_library(SHADERC_COMBINED libshaderc_combined.a REQUIRED)
find_path(SHADERC_INCLUDE shaderc/shaderc.hpp REQUIRED)
set(_kelvo_glslang_libs)
foreach(lib glslang SPIRV MachineIndependent GenericCodeGen OGLCompiler OSDependent
            glslang-default-resource-limits SPIRV-Tools-opt SPIRV-Tools)
  find_library(_kelvo_lib_${lib} NAMES lib${lib}.a)
  if(_kelvo_lib_${lib})
    list(APPEND _kelvo_glslang_libs ${_kelvo_lib_${lib}})
  endif()
endforeach()
add_library(kelvo_shaderc INTERFACE)
target_include_directories(kelvo_shaderc INTERFACE ${SHADERC_INCLUDE})
string(JOIN "," _kelvo_group ${SHADERC_COMBINED} ${_kelvo_glslang_libs})
target_link_libraries(kelvo_shaderc INTERFACE
  "-Wl,--start-group" ${SHADERC_COMBINED} ${_kelvo_glslang_libs} "-Wl,--end-group" Threads::Threads)
