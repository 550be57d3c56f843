// AddressSanitizer's settings for the fuzz targets, read at start-up.
//
// The quarantine holds freed blocks back from reuse so that a use after
// free is seen. At its default of 256 MiB every allocation lands on memory
// untouched for a long time, and the page faults and cache misses of that
// were most of an input's time (each connection allocates its read buffer
// and nghttp2 session afresh). Everything a target allocates is made and
// freed within one input (the context, the application, its budget and the
// connections are the input's own), and the largest input of the grown
// corpora allocates 1.5 MiB in all: 32 MiB still holds every block freed
// during an input until the input is over, so no use after free within it
// goes unseen.

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }
