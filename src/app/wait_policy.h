#pragma once
// The engine's processor threads wait for each other through the OpenMP runtime, which reads its
// wait policy (OMP_WAIT_POLICY; "passive": asleep, not spinning) and spin count (GOMP_SPINCOUNT)
// once, as it is loaded. Nothing the program is linked with brings it in: it comes with the first
// input opened (the rate converter's library, loaded on first use, audio/soxr_library.h) or with
// the engine's processor back-end, both after `main` has begun.
namespace murel::app::startup {

// Sets the engine's policy unless the user set one (a spin count of the user's is kept too: the
// runtime takes it over the policy's), as one of Murel's own variables (system/environment.h).
// First thing in `main`, before any thread. False when the
// runtime was loaded already, so it read its settings without the policy: the threads then wait
// as it chose.
bool set_engine_wait_policy();

}  // namespace murel::app::startup
