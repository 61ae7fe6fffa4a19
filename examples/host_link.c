/* A host linked against libQuindraBMPFishEye: host_link INPUT.bmp OUTPUT.bmp
 * Build: cc host_link.c $(pkg-config --cflags --libs QuindraBMPFishEye) -o host_link */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <QuindraBMPFishEye.h>

/* UTF-8 (as the command line gives it) to the zero-terminated UTF-16 the module takes.
 * Bytes that are not UTF-8 are refused rather than guessed at, since a guess names a
 * different file. Returns NULL with *bad at the first byte of the faulty sequence, or
 * with *bad NULL when memory ran out. */
static QuindraPathChar* to_utf16(const char* s, const char** bad) {
  const unsigned char* p = (const unsigned char*)s;
  /* No sequence gives more code units than it has bytes. */
  QuindraPathChar* out = malloc((strlen(s) + 1) * sizeof *out);
  size_t n = 0;
  *bad = NULL;
  if (out == NULL) return NULL;
  while (*p) {
    const unsigned char* start = p;
    unsigned long c = *p++, least = 0;
    int extra = -1; /* a stray continuation byte, or 0xF8 to 0xFF */
    if (c < 0x80) {
      extra = 0;
    } else if (c >= 0xC0 && c < 0xE0) {
      extra = 1;
      least = 0x80;
      c &= 0x1F;
    } else if (c >= 0xE0 && c < 0xF0) {
      extra = 2;
      least = 0x800;
      c &= 0x0F;
    } else if (c >= 0xF0 && c < 0xF8) {
      extra = 3;
      least = 0x10000;
      c &= 0x07;
    }
    for (; extra > 0 && (*p & 0xC0) == 0x80; --extra) c = (c << 6) | (*p++ & 0x3Fu);
    /* Cut short, overlong (a shorter form exists), a UTF-16 surrogate, or beyond U+10FFFF. */
    if (extra != 0 || c < least || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      *bad = (const char*)start;
      free(out);
      return NULL;
    }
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

/* Converts one argument, or says why not: its bytes are shown escaped, as they are. */
static QuindraPathChar* path_argument(const char* arg) {
  const char* bad;
  const unsigned char* p;
  QuindraPathChar* path = to_utf16(arg, &bad);
  if (path != NULL) return path;
  if (bad == NULL) {
    fputs("host_link: out of memory\n", stderr);
    return NULL;
  }
  fputs("host_link: \"", stderr);
  for (p = (const unsigned char*)arg; *p; ++p) {
    if (*p >= 0x20 && *p < 0x7F && *p != '"' && *p != '\\') {
      fputc(*p, stderr);
    } else {
      fprintf(stderr, "\\x%02x", *p);
    }
  }
  fprintf(stderr, "\" is not valid UTF-8 (byte %lu)\n", (unsigned long)(bad - arg) + 1);
  return NULL;
}

int main(int argc, char** argv) {
  QuindraPathChar *input, *output;
  int32_t result;
  if (argc != 3) {
    fprintf(stderr, "usage: %s INPUT.bmp OUTPUT.bmp\n", argv[0]);
    return 2;
  }
  input = path_argument(argv[1]);
  output = input == NULL ? NULL : path_argument(argv[2]);
  if (input == NULL || output == NULL) {
    free(input);
    return 2;
  }
  result = BMPFishEye(input, output); /* prints its own line on standard output */
  free(input);
  free(output);
  fprintf(stderr, "BMPFishEye returned %d\n", (int)result);
  return result == QUINDRA_BMPFISHEYE_OK ? 0 : 1;
}
