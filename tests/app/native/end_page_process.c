/* A library the whole-program tests preload (LD_PRELOAD) into the program and everything it starts:
 * a page process (WebKitWebProcess) that loads it ends at once, before it has told WebKit its process
 * id, as one that crashes as it starts does. Every other program goes on untouched. The test lays
 * it in the folder the page processes' sandbox is given (MUREL_TEST_WEB_EXTENSIONS), and takes it
 * away again when page processes may live. */
#include <signal.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void end_page_process(void) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    exe[n] = '\0';
    const char* name = strrchr(exe, '/');
    if (name && strcmp(name + 1, "WebKitWebProcess") == 0) raise(SIGKILL);
}
