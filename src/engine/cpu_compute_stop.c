/* The stop check of the recognition running on this thread, inside the processor back-end's graph
 * computation. Built into each of ggml's processor back-end modules (cmake/whisper.cmake), which
 * are linked with --wrap=ggml_graph_compute: their call of ggml_graph_compute comes here first.
 *
 * whisper.cpp computes its encoder through the back-end scheduler and hands the processor back-end
 * no abort callback there, so without this a recognition given up on runs until the whole encoder
 * pass has ended (seconds, and on a busy machine tens of seconds, of every thread spinning).
 * murel_full_stoppable sets the recognition's stop check for its thread around whisper_full
 * (murel_cpu_set_stop, found in the loaded module by the engine library); a plan that carries no
 * abort callback of its own gets that check, which ggml asks after every node of the graph on the
 * calling thread, so the pass ends at the next node. Threads without a stop check (the voice
 * detector's, other programs of the module) compute exactly as before. */
#include <ggml-cpu.h>

#include <stddef.h>

static _Thread_local ggml_abort_callback current_stop = NULL;
static _Thread_local void* current_stop_data = NULL;

/* The stop check for this thread's graph computations from now on; NULL removes it. Exported as
 * the module exports ggml's own functions (GGML_BACKEND_API): a Windows module built without
 * explicit exports exports all of its functions, and one marked export would end that. */
GGML_BACKEND_API void murel_cpu_set_stop(ggml_abort_callback stop, void* data);

void murel_cpu_set_stop(ggml_abort_callback stop, void* data) {
    current_stop = stop;
    current_stop_data = data;
}

enum ggml_status __real_ggml_graph_compute(struct ggml_cgraph* cgraph, struct ggml_cplan* cplan);
enum ggml_status __wrap_ggml_graph_compute(struct ggml_cgraph* cgraph, struct ggml_cplan* cplan);

enum ggml_status __wrap_ggml_graph_compute(struct ggml_cgraph* cgraph, struct ggml_cplan* cplan) {
    if (!cplan || cplan->abort_callback || !current_stop) return __real_ggml_graph_compute(cgraph, cplan);
    /* A copy, so that a plan the back-end keeps between computations never holds the check. */
    struct ggml_cplan plan = *cplan;
    plan.abort_callback = current_stop;
    plan.abort_callback_data = current_stop_data;
    return __real_ggml_graph_compute(cgraph, &plan);
}
