// Built into every program of the sanitizer build. The bench's LD_PRELOAD device
// fallback loads its library ahead of the AddressSanitizer runtime, and the
// sandbox passes no environment through, so the check that the runtime comes
// first is turned off here rather than in ASAN_OPTIONS.

// NOLINTBEGIN(bugprone-reserved-identifier): the runtime looks for this name
extern "C" const char* __asan_default_options();

extern "C" const char* __asan_default_options() {
    return "verify_asan_link_order=0";
}
// NOLINTEND(bugprone-reserved-identifier)
