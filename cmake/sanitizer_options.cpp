// Runtime options of the sanitizer builds, read by the sanitizer runtimes at start-up. They hold
// whatever environment a test gives the program; *SAN_OPTIONS still override them.

#define OSTIAR_REPORTS "log_path=" OSTIAR_SANITIZER_LOG_PATH

extern "C" {

__attribute__((used, visibility("default"))) const char* __asan_default_options() {
    return OSTIAR_REPORTS ":detect_leaks=1:check_initialization_order=1:strict_init_order=1";
}

// No leak suppressions: the whole suite runs clean without any.
__attribute__((used, visibility("default"))) const char* __lsan_default_options() {
    return OSTIAR_REPORTS;
}

__attribute__((used, visibility("default"))) const char* __ubsan_default_options() {
    return OSTIAR_REPORTS ":print_stacktrace=1:halt_on_error=1";
}

__attribute__((used, visibility("default"))) const char* __tsan_default_options() {
    return OSTIAR_REPORTS ":second_deadlock_stack=1:history_size=4";
}
}
