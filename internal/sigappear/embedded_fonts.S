// The built-in stamp fonts, included from the system's DejaVu files at build time.
#ifdef _WIN32
  .section .rdata,"dr"
#else
  .section .rodata
#endif
  .balign 16
  .globl kx_dejavu_sans_book
kx_dejavu_sans_book:
  .incbin KX_DEJAVU_BOOK
  .globl kx_dejavu_sans_book_end
kx_dejavu_sans_book_end:
  .balign 16
  .globl kx_dejavu_sans_bold
kx_dejavu_sans_bold:
  .incbin KX_DEJAVU_BOLD
  .globl kx_dejavu_sans_bold_end
kx_dejavu_sans_bold_end:
  .byte 0
#ifndef _WIN32
  .section .note.GNU-stack,"",@progbits
#endif
