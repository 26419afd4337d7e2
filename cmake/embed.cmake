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
