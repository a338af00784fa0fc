/* A web extension of the whole-program tests (MUREL_TEST_WEB_EXTENSIONS): every page process that
 * loads it stops itself as it starts, once it has told WebKit its process id and before it holds
 * its page. The test then ends it at that moment (SIGKILL) or lets it go on (SIGCONT). */
#include <signal.h>

__attribute__((visibility("default"))) void webkit_web_extension_initialize(void* extension) {
    (void)extension;
    raise(SIGSTOP);
}
