/* A C host that links the DLL through its import library and the public header, as a
   program built against an installed copy would. */
#include <stdio.h>
#include <string.h>

#include "QuindraBMPFishEye.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  if (BMPFishEye(L"C:\\no such directory\\in.bmp", L"out.bmp") != QUINDRA_BMPFISHEYE_INPUT_FAILED) {
    fprintf(stderr, "FAIL: a missing input did not give %d\n", QUINDRA_BMPFISHEYE_INPUT_FAILED);
    return 1;
  }
  if (BMPFishEye(NULL, NULL) != QUINDRA_BMPFISHEYE_INPUT_FAILED) {
    fprintf(stderr, "FAIL: a null input did not give %d\n", QUINDRA_BMPFISHEYE_INPUT_FAILED);
    return 1;
  }
  return 0;
}
