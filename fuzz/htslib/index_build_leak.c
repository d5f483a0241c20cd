// htslib leaks the header when sam_index_build meets a record it cannot
// parse in a BGZF-compressed SAM file (seen with Debian's htslib 1.16).
//   clang -fsanitize=address -g index_build_leak.c -lhts -o index_build_leak
//   ./index_build_leak index_build_leak.sam    # LeakSanitizer: sam_hdr_read under sam_index_build3
#include <stdio.h>

#include <htslib/bgzf.h>
#include <htslib/sam.h>

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    char text[4096];
    FILE *in = fopen(argv[1], "rb");
    if (!in) return 2;
    const size_t size = fread(text, 1, sizeof text, in);
    fclose(in);
    BGZF *out = bgzf_open("index_build_leak.sam.gz", "w");
    if (!out || bgzf_write(out, text, size) != (ssize_t)size || bgzf_close(out) != 0) return 2;
    printf("sam_index_build: %d\n", sam_index_build("index_build_leak.sam.gz", 14));
    return 0;
}
