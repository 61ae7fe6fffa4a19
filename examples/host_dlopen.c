/* A host that loads the module at run time: host_dlopen LIBRARY INPUT.bmp OUTPUT.bmp
 * Build: cc -I/usr/local/include host_dlopen.c -ldl -o host_dlopen
 * Only the header's types are used; nothing is linked against the library. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <QuindraBMPFishEye.h>

typedef int32_t (*BMPFishEyeFn)(const QuindraPathChar*, const QuindraPathChar*);

/* ASCII paths only, to keep the example short (see host_link.c for UTF-8). */
static int widen(const char* s, QuindraPathChar* out, size_t room) {
  size_t i, n = strlen(s);
  if (n >= room) return 0;
  for (i = 0; i <= n; ++i) out[i] = (unsigned char)s[i];
  return 1;
}

int main(int argc, char** argv) {
  QuindraPathChar input[4096], output[4096];
  void* module;
  BMPFishEyeFn fisheye;
  int32_t result;
  if (argc != 4 || !widen(argv[2], input, 4096) || !widen(argv[3], output, 4096)) {
    fprintf(stderr, "usage: %s LIBRARY INPUT.bmp OUTPUT.bmp\n", argv[0]);
    return 2;
  }
  module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  /* The object-to-function pointer conversion is what POSIX defines dlsym for. */
  *(void**)&fisheye = dlsym(module, "BMPFishEye");
  if (fisheye == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    dlclose(module);
    return 2;
  }
  result = fisheye(input, output);
  fprintf(stderr, "BMPFishEye returned %d\n", (int)result);
  dlclose(module);
  return result == QUINDRA_BMPFISHEYE_OK ? 0 : 1;
}
