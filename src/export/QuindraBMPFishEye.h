/*
 * QuindraBMPFishEye: a fisheye distortion of 24-bit BMP files.
 *
 * One function, C linkage, usable from C and C++:
 *
 *   int32_t BMPFishEye(const QuindraPathChar* inputPath, const QuindraPathChar* outputPath);
 *
 * Paths are zero-terminated strings of UTF-16 code units (wchar_t on Windows, char16_t in
 * C++ and uint_least16_t in C elsewhere). The input is read whole and closed before the
 * output is opened, so both may name the same file. An existing output file is replaced
 * atomically: on any failure it is left exactly as it was.
 *
 * Each call prints exactly one line on standard output and returns:
 *   999  "Fisheye effect applied and saved to output.bmp"  (whatever the output path is)
 *   1    "Failed to open input file."   the input path is null, missing or unreadable
 *   1    "Failed to read input file."   the input was refused: shorter than its headers or
 *                                       its pixel data, not 24/32-bit, or too large
 *   2    "Failed to open output file."  the output path is null or cannot be created
 *   2    "Failed to write output file." a write, flush, sync or rename failed
 *
 * Calls keep no state and may run concurrently on different files.
 */
#ifndef QUINDRA_BMPFISHEYE_H
#define QUINDRA_BMPFISHEYE_H

#include <stdint.h>

#if defined(_WIN32)
#include <wchar.h>
typedef wchar_t QuindraPathChar;
#define QUINDRA_BMPFISHEYE_CALL __stdcall
/* The DLL exports by its .def file, which also keeps the 32-bit name undecorated. */
#if defined(QUINDRA_BMPFISHEYE_BUILDING)
#define QUINDRA_BMPFISHEYE_API
#else
#define QUINDRA_BMPFISHEYE_API __declspec(dllimport)
#endif
#else
#if defined(__cplusplus)
typedef char16_t QuindraPathChar;
#else
typedef uint_least16_t QuindraPathChar;
#endif
#define QUINDRA_BMPFISHEYE_CALL
#define QUINDRA_BMPFISHEYE_API __attribute__((visibility("default")))
#endif

#define QUINDRA_BMPFISHEYE_OK 999
#define QUINDRA_BMPFISHEYE_INPUT_FAILED 1
#define QUINDRA_BMPFISHEYE_OUTPUT_FAILED 2

#ifdef __cplusplus
extern "C" {
#endif

QUINDRA_BMPFISHEYE_API int32_t QUINDRA_BMPFISHEYE_CALL
BMPFishEye(const QuindraPathChar* inputPath, const QuindraPathChar* outputPath);

#ifdef __cplusplus
}
#endif

#endif /* QUINDRA_BMPFISHEYE_H */
