/* Preloaded (LD_PRELOAD) into a child process by the tests: the first open of
 * the file named by CPPEXT_TEST_SLOW_OPEN waits, as an open on a slow network
 * file system does, until a signal interrupts it (EINTR); later opens of it go
 * through. Once it waits, it creates the file CPPEXT_TEST_SLOW_OPEN_WAITING,
 * so that the test knows when to send the signal. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*open_function)(const char *, int, ...);

static int waited;

static int real_open(const char *name, const char *path, int flags, mode_t mode) {
    const open_function next = (open_function)dlsym(RTLD_NEXT, name);
    return next(path, flags, mode);
}

/* 1 when this open is the one to interrupt, after waiting for a signal. */
static int interrupted(const char *name, const char *path) {
    const char *slow = getenv("CPPEXT_TEST_SLOW_OPEN");
    if (waited || slow == NULL || strcmp(path, slow) != 0) return 0;
    waited = 1;
    /* Signals stay blocked until sigsuspend, so none is lost in between. */
    sigset_t all, before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    const char *waiting = getenv("CPPEXT_TEST_SLOW_OPEN_WAITING");
    if (waiting != NULL) {
        const int fd = real_open(name, waiting, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
    }
    sigsuspend(&before);
    sigprocmask(SIG_SETMASK, &before, NULL);
    errno = EINTR;
    return 1;
}

static mode_t mode_argument(int flags, va_list arguments) {
    return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(arguments, mode_t) : 0;
}

int open(const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    if (interrupted("open", path)) return -1;
    return real_open("open", path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    if (interrupted("open64", path)) return -1;
    return real_open("open64", path, flags, mode);
}

/* With CPPEXT_TEST_SLOW_EXIT=<ms>, an exit handler of this library's takes
 * that long: registered when the library loads, before any other library's,
 * it runs after theirs, as a slow handler of another library would. */
static void slow_exit(void) {
    const char *ms = getenv("CPPEXT_TEST_SLOW_EXIT");
    if (ms != NULL) usleep((useconds_t)atoi(ms) * 1000u);
}

__attribute__((constructor)) static void register_slow_exit(void) {
    if (getenv("CPPEXT_TEST_SLOW_EXIT") != NULL) atexit(slow_exit);
}
