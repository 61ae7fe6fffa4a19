/* A host linked against libQuindraBMPFishEye: host_link INPUT.bmp OUTPUT.bmp
 * Build: cc host_link.c $(pkg-config --cflags --libs QuindraBMPFishEye) -o host_link */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <QuindraBMPFishEye.h>

/* UTF-8 (as the command line gives it) to the zero-terminated UTF-16 the module takes;
 * no byte makes more than one code unit, and a 4-byte character makes two. */
static QuindraPathChar* to_utf16(const char* s) {
  const unsigned char* p = (const unsigned char*)s;
  QuindraPathChar* out = malloc((strlen(s) + 1) * sizeof *out);
  size_t n = 0;
  if (out == NULL) return NULL;
  while (*p) {
    unsigned long c = *p++;
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra) c &= 0x3Fu >> extra;
    while (extra-- > 0 && (*p & 0xC0) == 0x80) c = (c << 6) | (*p++ & 0x3Fu);
    if (c >= 0x10000) {
      out[n++] = (QuindraPathChar)(0xD800 + ((c - 0x10000) >> 10));
      out[n++] = (QuindraPathChar)(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out[n++] = (QuindraPathChar)c;
    }
  }
  out[n] = 0;
  return out;
}

int main(int argc, char** argv) {
  QuindraPathChar *input, *output;
  int32_t result;
  if (argc != 3) {
    fprintf(stderr, "usage: %s INPUT.bmp OUTPUT.bmp\n", argv[0]);
    return 2;
  }
  input = to_utf16(argv[1]);
  output = to_utf16(argv[2]);
  if (input == NULL || output == NULL) return 2;
  result = BMPFishEye(input, output); /* prints its own line on standard output */
  free(input);
  free(output);
  fprintf(stderr, "BMPFishEye returned %d\n", (int)result);
  return result == QUINDRA_BMPFISHEYE_OK ? 0 : 1;
}
