#pragma once
// Where this build tree keeps what the tests and benchmarks read and run. The answers come from one
// small file generated into each tree (murel_test_paths, cmake/helpers.cmake), so the test objects
// themselves are the same in every checkout. In the Windows test tree the folders are Windows paths
// (the build machine's root is Wine's drive Z:). A file of a program the tree does not build is "".
namespace murel::test {

const char* shared_fixtures();      // the shared test data beside the checkout (read-only)
const char* source_dir();           // the checkout
const char* binary_dir();           // the build tree
const char* program_dir();          // the program, its engine library and every test program
const char* test_model();           // the small generated speech model
const char* receiver_program();     // murel_receiver (receiver.h)
const char* stop_page_extension();  // the folder of the web extension that stops page processes
const char* end_page_library();     // the preloaded library that ends page processes as they start
const char* webkit_floor();         // the bare web view the program's benchmark measures against
const char* modelgen();             // the test model generator

}  // namespace murel::test
