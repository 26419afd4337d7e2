# vendara_embed(target symbol file): links the bytes of `file` into `target`.
# C++ sees them through base/embed.h: VENDARA_EMBEDDED(symbol) gives a std::string_view.
function(vendara_embed target symbol file)
  set(asm ${CMAKE_BINARY_DIR}/embed/${symbol}.S)
  file(WRITE ${asm}.in
"  .section .rodata
  .global vendara_embed_${symbol}_begin
  .global vendara_embed_${symbol}_end
  .balign 16
vendara_embed_${symbol}_begin:
  .incbin \"${file}\"
vendara_embed_${symbol}_end:
  .byte 0
  .section .note.GNU-stack,\"\",@progbits
")
  configure_file(${asm}.in ${asm} COPYONLY)
  target_sources(${target} PRIVATE ${asm})
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${file})
endfunction()

# vendara_embed_files(target symbol first glob): links the bytes of `first`
# followed by every other file matching `glob` (in name order) into `target`,
# so each console page can keep its template or style rules in a file of its
# own while the program sees one text.
function(vendara_embed_files target symbol first glob)
  file(GLOB parts CONFIGURE_DEPENDS ${glob})
  list(SORT parts)
  list(REMOVE_ITEM parts ${first})
  set(joined ${CMAKE_BINARY_DIR}/embed/${symbol}.txt)
  add_custom_command(OUTPUT ${joined}
    COMMAND ${CMAKE_COMMAND} -DOUT=${joined} "-DIN=${first};${parts}" -P ${CMAKE_SOURCE_DIR}/cmake/concat.cmake
    DEPENDS ${first} ${parts} ${CMAKE_SOURCE_DIR}/cmake/concat.cmake VERBATIM)
  add_custom_target(${symbol}_joined DEPENDS ${joined})
  add_dependencies(${target} ${symbol}_joined)
  vendara_embed(${target} ${symbol} ${joined})
endfunction()
