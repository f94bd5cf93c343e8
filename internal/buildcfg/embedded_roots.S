// The two public roots of the server's certificate, included from the system's files at build
// time; one after the other they make one PEM text.
#ifdef _WIN32
  .section .rdata,"dr"
#else
  .section .rodata
#endif
  .globl kx_server_roots
kx_server_roots:
  .incbin KX_ISRG_X1
  .incbin KX_ISRG_X2
  .globl kx_server_roots_end
kx_server_roots_end:
  .byte 0
#ifndef _WIN32
  .section .note.GNU-stack,"",@progbits
#endif
