/*
 * QuindraBMPFishEye: a fisheye distortion of 24-bit BMP files.
 *
 * One function, C linkage, usable from C and C++:
 *
 *   int32_t BMPFishEye(const QuindraPathChar* inputPath, const QuindraPathChar* outputPath);
 *
 * Paths are zero-terminated strings of UTF-16 code units (wchar_t on Windows, char16_t in
 * C++ and uint_least16_t in C elsewhere). The input is read whole and closed before the
 * output path is even looked at, so both may name the same file. An existing output file
 * is replaced atomically (a new file beside it, synced, renamed over it, with the old
 * file's owner, group, mode and extended attributes): on any failure it is left exactly
 * as it was, and no temporary file remains; after a crash it holds the old bytes or the
 * new ones. A new output file is not synced: a crash may lose it, never an existing file.
 *
 * It is written in place instead when a rename would change what the user has: when it
 * has more than one hard link, when its directory does not let the caller create files,
 * when the system refuses the rename (EPERM, EBUSY, EXDEV; ERROR_ACCESS_DENIED,
 * ERROR_NOT_SAME_DEVICE on Windows), and when the new file could not be given its owner,
 * group, mode or extended attributes (ACLs included). Its final size is reserved first,
 * so a full disk or a size limit fails the call (2) with the file unchanged; a crash in
 * the middle of an in-place write (or a failing device) can leave old and new bytes mixed.
 * Devices and FIFOs are written as streams.
 *
 * Each call prints exactly one line on standard output and returns:
 *   999  "Fisheye effect applied and saved to output.bmp"  (whatever the output path is)
 *   1    "Failed to open input file."   the input path is null, missing or unreadable
 *   1    "Failed to read input file."   the input was refused: shorter than its headers or
 *                                       its pixel data, rows of fewer than 3 bytes a pixel
 *                                       (under 24 bits), a size of -2147483648, or a pixel
 *                                       block too large for 32-bit sizes
 *   2    "Failed to open output file."  the output path is null or cannot be created
 *   2    "Failed to write output file." a write, flush, sync or rename failed, or no room
 *                                       could be reserved for a file written in place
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
