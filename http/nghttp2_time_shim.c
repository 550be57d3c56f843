/* The MinGW libnghttp2.a made from Debian's source package calls
 * time_now_sec() (its clock for the stream-reset rate limit) without
 * defining it: its configure step, cross-compiling, did not detect
 * GetTickCount64, so nghttp2_time.c compiled an implicit declaration. This
 * supplies the clock that a native Windows build of nghttp2 uses. A correctly
 * configured libnghttp2 keeps its own copy static and ignores this one.
 * The caller took the implicit declaration, so the result is an int. */
#include <windows.h>

int time_now_sec(void);

int time_now_sec(void) { return (int)(GetTickCount64() / 1000); }
