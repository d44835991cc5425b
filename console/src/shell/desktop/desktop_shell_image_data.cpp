// The bytes of the desktop shell's library, as this build made it (without debug information),
// in a read-only section of the program: desktop_shell_image.h reads them through the two
// symbols below. VELKOR_DESKTOP_SHELL_IMAGE names the file; the build compiles this file again
// whenever that file changes.
//
// The section is aligned to 64 KiB at both ends so that the kernel's fault-around (which maps
// the cached neighbours of a touched page, up to a 64 KiB window) never maps a page of the image
// for a neighbouring constant: the image costs no resident memory until it is read.
#ifndef VELKOR_DESKTOP_SHELL_IMAGE
#error "VELKOR_DESKTOP_SHELL_IMAGE must name the desktop shell's library"
#endif

__asm__(
    ".pushsection .rodata.velkor_desktop_shell_image,\"a\",@progbits\n"
    ".balign 65536\n"
    ".globl velkor_desktop_shell_image\n"
    ".hidden velkor_desktop_shell_image\n"
    ".type velkor_desktop_shell_image,@object\n"
    "velkor_desktop_shell_image:\n"
    ".incbin \"" VELKOR_DESKTOP_SHELL_IMAGE "\"\n"
    ".globl velkor_desktop_shell_image_end\n"
    ".hidden velkor_desktop_shell_image_end\n"
    "velkor_desktop_shell_image_end:\n"
    ".balign 65536\n"
    ".popsection\n");
