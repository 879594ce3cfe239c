# orvane_embed_files(<output.cpp> NAMESPACE <ns> SYMBOL <name> BASE_DIR <dir> FILES <f>...)
#
# Generates a source file that holds every listed file byte for byte and
# defines `<ns>::<name>()`, returning a span of EmbeddedFile entries (see
# core/src/embedded.hpp) in the order given. Regenerated when a file changes.
set(ORVANE_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_files_script.cmake")

function(orvane_embed_files output)
  cmake_parse_arguments(ARG "" "NAMESPACE;SYMBOL;BASE_DIR" "FILES" ${ARGN})
  set(list_file "${output}.inputs")
  string(JOIN "\n" joined ${ARG_FILES})
  file(WRITE "${list_file}.tmp" "${joined}")
  file(COPY_FILE "${list_file}.tmp" "${list_file}" ONLY_IF_DIFFERENT)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND}
      -DOUTPUT=${output} -DLIST_FILE=${list_file}
      -DNAMESPACE=${ARG_NAMESPACE} -DSYMBOL=${ARG_SYMBOL} -DBASE_DIR=${ARG_BASE_DIR}
      -P "${ORVANE_EMBED_SCRIPT}"
    DEPENDS ${ARG_FILES} "${list_file}" "${ORVANE_EMBED_SCRIPT}"
    COMMENT "Embedding files into ${output}"
    VERBATIM)
endfunction()
