#pragma once
// The engine's processor threads wait for each other through the OpenMP runtime, which reads its
// wait policy (OMP_WAIT_POLICY, "passive": asleep, not spinning) once, when it is loaded. On Linux it
// comes in with the program itself, through the rate converter's library, before any code of ours
// runs, so the engine library's own setting is too late there.
namespace murel::app::startup {

// When the program was started without a policy: sets the engine's (unless the engine library
// already did, as it is loaded) and starts the program again in this process with the same
// arguments (it does not return then). Returns false when that start failed, and the program goes
// on with the runtime's default; true when the start had a policy. First thing in `main`, before
// any thread.
bool with_engine_wait_policy(char** argv);

}  // namespace murel::app::startup
