// The entry point of vorn-client: options, the configuration path, the
// service handle and the dispatch on the command word.
#ifndef VORN_APP_MAIN_H_
#define VORN_APP_MAIN_H_

namespace app {

// Runs the whole program; the result is the process's exit status.
int Main(int argc, char** argv);

}  // namespace app

#endif  // VORN_APP_MAIN_H_
