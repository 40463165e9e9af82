// vorn-client: keeps TCP services on 127.0.0.1 reachable through a tunnel server.
#include "app/main.h"

int main(int argc, char** argv) { return app::Main(argc, argv); }
