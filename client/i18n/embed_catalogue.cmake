# qn_embed_catalogue(<output .cpp> DATA_DIR <dir> HEADER <header> NAMESPACE <ns> FUNCTION <name>
#                    TABLES <file unit entries>...)
#
# Compiles a message catalogue's JSON source tables into the program: a rule
# that writes <output .cpp> with `std::span<const i18n::SourceTable>
# <ns>::<name>()`, which <header> declares, holding the tables in the order
# given. Each table is a file under DATA_DIR, the unit it belongs to and its
# number of entries, which the build checks. Add the output to a target in
# the calling folder and merge the tables with i18n::Catalogue::merge.
function(qn_embed_catalogue out)
  cmake_parse_arguments(C "" "DATA_DIR;HEADER;NAMESPACE;FUNCTION" "TABLES" ${ARGN})
  set(files "")
  set(index 0)
  foreach(item IN LISTS C_TABLES)
    math(EXPR column "${index} % 3")
    if(column EQUAL 0)
      list(APPEND files ${C_DATA_DIR}/${item})
    endif()
    math(EXPR index "${index} + 1")
  endforeach()

  # The list travels to the script with "," as separator: a ";" inside one
  # command argument would be split by the generator.
  string(JOIN "," table_arg ${C_TABLES})
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_tables.cmake)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDATA_DIR=${C_DATA_DIR} -DTABLES=${table_arg} -DHEADER=${C_HEADER}
            -DNAMESPACE=${C_NAMESPACE} -DFUNCTION=${C_FUNCTION} -DOUT=${out} -P ${script}
    DEPENDS ${script} ${files}
    COMMENT "Embedding the message tables of ${C_NAMESPACE}::${C_FUNCTION}"
    VERBATIM)
endfunction()
