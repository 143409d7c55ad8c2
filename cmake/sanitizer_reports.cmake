# In a GCC build with UndefinedBehaviorSanitizer, every executable gets ubsan_report_path.cpp,
# which lets UBSan's reports follow the log_path of UBSAN_OPTIONS (GCC's separate libubsan
# otherwise writes them to standard error whatever it says). Included after every folder has
# made its targets, so that each executable has it, the ones added later included.
if(WIN32 OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=[a-z,]*undefined")
  return()
endif()

add_library(nudgelet_ubsan_report_path OBJECT ${CMAKE_CURRENT_LIST_DIR}/ubsan_report_path.cpp)
target_link_libraries(nudgelet_ubsan_report_path PUBLIC ${CMAKE_DL_LIBS})
nudgelet_warnings(nudgelet_ubsan_report_path)

function(nudgelet_link_ubsan_report_path directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      # Appended to the property rather than through target_link_libraries, which would have to
      # match the signature each target was linked with.
      set_property(TARGET ${target} APPEND PROPERTY LINK_LIBRARIES nudgelet_ubsan_report_path)
    endif()
  endforeach()
  get_property(folders DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(folder IN LISTS folders)
    nudgelet_link_ubsan_report_path(${folder})
  endforeach()
endfunction()
nudgelet_link_ubsan_report_path(${PROJECT_SOURCE_DIR})
