# Every library's headers are included with their owner in the path:
# "orvane/core/log.hpp", "orvane/standalone/http/router.hpp",
# "orvane/testing/process.hpp". The sources stay where they are; the build
# tree holds one include root whose "orvane/<owner>" entries link to them.
set(ORVANE_INCLUDE_ROOT "${CMAKE_BINARY_DIR}/include")

# orvane_include_root(<target> <owner> <source folder>)
function(orvane_include_root target owner dir)
  get_filename_component(link "${ORVANE_INCLUDE_ROOT}/orvane/${owner}" ABSOLUTE)
  get_filename_component(parent "${link}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  if(NOT EXISTS "${link}")
    file(CREATE_LINK "${dir}" "${link}" SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC "${ORVANE_INCLUDE_ROOT}")
endfunction()
